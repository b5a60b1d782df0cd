if(PE_SANITIZE STREQUAL "address")
  # vptr is left out: an object's non-delegating unknown (IInnerUnknown) is
  # called through IUnknown pointers by design (same vtable shape, and the
  # binary interface requires it), which the vptr check reports on every call.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PE_SANITIZE must be empty, 'address' or 'thread'")
endif()
