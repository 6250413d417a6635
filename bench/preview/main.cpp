// Makes the preview of every file named on the command line at one box size,
// on one thread, and writes each to OUTDIR/<name>.jpg. Prints the time spent
// decoding and encoding (file reading and writing excluded) to stderr.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sorvane/desktop/preview_decode.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_preview BOX OUTDIR FILE...\n");
    return 2;
  }
  const std::string box = argv[1];
  sorvane::Resolution resolution;
  if (box == "384") {
    resolution = sorvane::Resolution::Thumbnail;
  } else if (box == "2048") {
    resolution = sorvane::Resolution::Detail;
  } else if (box == "3840") {
    resolution = sorvane::Resolution::Full;
  } else {
    std::fprintf(stderr, "bench_preview: box must be 384, 2048 or 3840\n");
    return 2;
  }
  const std::string outdir = argv[2];
  double busy = 0;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto start = std::chrono::steady_clock::now();
    const auto preview = sorvane::browser::decode_preview(bytes, resolution);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!preview) {
      std::fprintf(stderr, "bench_preview: %s: %s\n", argv[i],
                   std::string(sorvane::browser::browse_error_message(preview.error())).c_str());
      return 1;
    }
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    std::ofstream out(outdir + "/" + name + ".jpg", std::ios::binary);
    out.write(reinterpret_cast<const char*>(preview->bytes.data()), static_cast<std::streamsize>(preview->bytes.size()));
  }
  std::fprintf(stderr, "bench_preview: %d files at %s in %.3f s\n", argc - 3, box.c_str(), busy);
  return 0;
}
