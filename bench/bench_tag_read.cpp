// Cost of one host read by index with a full table of 10,000 tags, alone and
// with several host threads reading at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "IEC104MasterPlugin.h"
#include "log/Logger.h"
#include "tags/TagIndex.h"
#include "tags/TagIndexBuild.h"
#include "tags/TagManager.h"

namespace {

constexpr std::size_t kTags = 10000;

// Publishes the table once for all benchmarks (thread-safe static init).
TagManager& tags() {
    static std::shared_ptr<TagManager> manager = [] {
        Logger::setLevel(Logger::ERROR);  // no per-tag DEBUG line in the set-up
        auto m = std::make_shared<TagManager>();
        TagIndexBuild build;
        build.reserve(kTags);
        for (std::size_t i = 0; i < kTags; ++i) {
            m->addTag(std::make_unique<TagConfig>("tag" + std::to_string(i), TagType::AI,
                                                  static_cast<unsigned int>(i), 1, false, false));
        }
        build.publish();
        return m;
    }();
    return *manager;
}

void BM_read_tag_data_by_index(benchmark::State& state) {
    tags();
    ExternTagData data{};
    // A stride through the table, so reads touch different tags.
    std::size_t index = static_cast<std::size_t>(state.thread_index()) * 997 % kTags;
    for (auto _ : state) {
        bool ok = read_tag_data_by_index(index, data);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(data);
        index += 7919;
        if (index >= kTags) index -= kTags;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_read_tag_data_by_index)->ThreadRange(1, 8)->UseRealTime();

void BM_read_tag_by_index_direct(benchmark::State& state) {
    tags();
    std::size_t index = 0;
    for (auto _ : state) {
        double v = read_tag_by_index_direct(index);
        benchmark::DoNotOptimize(v);
        index += 7919;
        if (index >= kTags) index -= kTags;
    }
}
BENCHMARK(BM_read_tag_by_index_direct);

}  // namespace

BENCHMARK_MAIN();
