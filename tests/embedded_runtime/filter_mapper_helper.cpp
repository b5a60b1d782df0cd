// The second process of the mapper persistence test. With the registry file
// named by PICTURE_EVENTS_REGISTRY:
//   filter_mapper_helper register   registers the test filter through IFilterMapper2
//   filter_mapper_helper list       prints "<merit hex> <name> <pin count>" per filter
//   filter_mapper_helper pins PREFIX COUNT
//                                   reads standard input to its end (a start
//                                   signal), then adds pins PREFIX0 ... to the
//                                   test filter through IFilterMapper, one
//                                   RegisterPin each
// Exits 0 on success.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "embedded_runtime/embedded_runtime.h"
#include "tests/embedded_runtime/filter_mapper_listing.h"
#include "tests/embedded_runtime/mapper_test_filter.h"

int main(int argc, char** argv) {
  const bool pins = argc == 4 && std::strcmp(argv[1], "pins") == 0;
  if ((argc != 2 && !pins) || EmbeddedRuntimeRegistered() != TRUE) return 2;
  if (FAILED(CoInitialize(nullptr))) return 3;
  int status = 0;
  {
    ComPtr<IFilterMapper2> mapper;
    ComPtr<IFilterRegistrations> registrations;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                mapper.ReceiveVoid())) ||
        FAILED(mapper.QueryInto(IID_IFilterRegistrations, registrations))) {
      status = 4;
    } else if (std::strcmp(argv[1], "register") == 0) {
      if (mapper->RegisterFilter(kMapperTestFilter, kMapperTestFilterName, nullptr, nullptr, nullptr,
                                 &kMapperTestRegistration) != S_OK) {
        status = 5;
      }
    } else if (pins) {
      ComPtr<IFilterMapper> oldMapper;
      char byte;
      while (read(STDIN_FILENO, &byte, 1) > 0) {
      }
      if (FAILED(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                                  oldMapper.ReceiveVoid()))) {
        status = 4;
      }
      for (int i = 0; status == 0 && i < std::atoi(argv[3]); ++i) {
        const std::string name = argv[2] + std::to_string(i);
        const std::u16string wide(name.begin(), name.end());
        if (oldMapper->RegisterPin(kMapperTestFilter, wide.c_str(), FALSE, FALSE, FALSE, FALSE, GUID_NULL, nullptr) !=
            S_OK) {
          status = 8;
        }
      }
    } else if (std::strcmp(argv[1], "list") == 0) {
      std::vector<ListedFilter> filters;
      if (FAILED(ListRegisteredFilters(registrations.Get(), &filters))) status = 6;
      for (const ListedFilter& filter : filters) {
        std::string name(filter.name.begin(), filter.name.end());
        std::printf("%08X %s %u\n", filter.merit, name.c_str(), static_cast<unsigned>(filter.pins.size()));
      }
    } else {
      status = 7;
    }
  }
  CoUninitialize();
  return status;
}
