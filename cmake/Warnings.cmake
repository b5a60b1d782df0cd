# Every build is kept free of warnings; CI builds (PE_WERROR=ON, which the
# scripts set when CI=true) make them errors so none lands.
# -Wnon-virtual-dtor is left out on purpose: published interfaces must not
# have a virtual destructor (it would add vtable slots); -Wdelete-non-virtual-dtor
# (in -Wall) still catches a delete through one.
add_compile_options(-Wall -Wextra -Wshadow)
option(PE_WERROR "Warnings are errors (CI builds)" OFF)
if(PE_WERROR)
  add_compile_options(-Werror)
endif()
# The lock rules are checked by the compiler: every shared field names its
# lock (GUARDED_BY), every helper that needs one held says so (REQUIRES), and
# breaking either fails the clang build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
# Everything is hidden unless a declaration exports it.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
