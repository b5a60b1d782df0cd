// The runtime's class table: one row per class that loading the library
// registers with the COM runtime. Each object's file supplies its creation
// function.
#include <iterator>

#include "filter_graph.h"
#include "filter_mappers.h"
#include "memory_allocator.h"
#include "module/factory_table.h"
#include "seeking_pass_through.h"
#include "system_clock.h"
#include "video_renderer_filter.h"
#include "video_source_filter.h"

namespace {

const FactoryEntry kRuntimeRows[] = {
    {u"Memory Allocator", &CLSID_MemoryAllocator, &NewMemoryAllocator, nullptr, nullptr},
    {u"Seeking Pass-Through", &CLSID_SeekingPassThru, &NewSeekingPassThrough, nullptr, nullptr},
    {u"System Clock", &CLSID_SystemClock, &NewSystemClock, nullptr, nullptr},
    {u"Embedded Video Source", &CLSID_EmbeddedVideoSource, &CreateVideoSourceFilter, nullptr, nullptr},
    {u"Embedded Video Renderer", &CLSID_EmbeddedVideoRenderer, &CreateVideoRendererFilter, nullptr, nullptr},
    {u"Filter Graph", &CLSID_FilterGraph, &NewFilterGraph, nullptr, nullptr},
    {u"Filter Mapper 2", &CLSID_FilterMapper2, &NewFilterMapper2, nullptr, nullptr},
    {u"Filter Mapper", &CLSID_FilterMapper, &NewFilterMapper, nullptr, nullptr},
};

}  // namespace

const FactoryTable ModuleFactoryTable = {kRuntimeRows, static_cast<int32_t>(std::size(kRuntimeRows))};
