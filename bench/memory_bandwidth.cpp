// The machine's limit for play's frames: memcpy round a pool of buffers the
// size of play's (each copy reads one buffer and writes the next), timed in
// the same run as play. Prints one JSON object: bytes copied per second
// (the median of the repetitions) and the working set.
//   memory_bandwidth --buffer-bytes N [--buffers 3] [--repetitions 5] [--seconds 0.3]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  size_t bufferBytes = 1920 * 1080 * 3 / 2;
  size_t buffers = 3;
  int repetitions = 5;
  double seconds = 0.3;
};

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    char* end = nullptr;
    const double value = std::strtod(argv[i + 1], &end);
    if (end == argv[i + 1] || *end != '\0' || !(value > 0) || value > 1e12) return false;
    if (name == "--buffer-bytes") {
      options->bufferBytes = static_cast<size_t>(value);
    } else if (name == "--buffers") {
      options->buffers = static_cast<size_t>(value);
    } else if (name == "--repetitions") {
      options->repetitions = static_cast<int>(value);
    } else if (name == "--seconds") {
      options->seconds = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options->buffers >= 2 && options->repetitions >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: memory_bandwidth --buffer-bytes N [--buffers 3] [--repetitions 5] [--seconds 0.3]\n");
    return 2;
  }
  // Written once before timing, so no page is first touched in the loop.
  std::vector<std::vector<unsigned char>> pool(options.buffers);
  for (size_t i = 0; i < pool.size(); ++i) pool[i].assign(options.bufferBytes, static_cast<unsigned char>(i + 1));
  std::vector<double> rates;
  size_t next = 0;
  using Clock = std::chrono::steady_clock;
  for (int r = 0; r < options.repetitions; ++r) {
    uint64_t copies = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      for (int k = 0; k < 8; ++k, ++copies) {
        const size_t from = next;
        next = (next + 1) % pool.size();
        std::memcpy(pool[next].data(), pool[from].data(), options.bufferBytes);
      }
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < options.seconds);
    rates.push_back(static_cast<double>(copies) * static_cast<double>(options.bufferBytes) / elapsed);
  }
  std::sort(rates.begin(), rates.end());
  unsigned check = 0;
  for (const auto& buffer : pool) check += buffer[buffer.size() / 2];
  std::printf(
      "{\"memcpy_bytes_per_second\": %.6g, \"buffer_bytes\": %zu, \"buffers\": %zu, \"working_set_bytes\": %zu, "
      "\"repetitions\": %d, \"spread\": %.4g, \"check\": %u}\n",
      rates[rates.size() / 2], options.bufferBytes, options.buffers, options.bufferBytes * options.buffers,
      options.repetitions, rates.back() / rates.front() - 1.0, check);
  return 0;
}
