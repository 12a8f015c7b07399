// Snappy decompression alone over the real pages of a Parquet file: every
// Snappy page of the named columns (all columns when none are named) is read
// into memory once, then decompressed again and again by our decoder and by
// the Snappy library, each run's output checked against the library's.
//
//   snappy_pages_bench FILE REPS [COLUMN...]
//
// Prints, per column and in all, the compressed and decompressed bytes and
// the minimum time over REPS of each decoder: ours as it runs (adaptive),
// ours with each way of decoding copy tags pinned (branching, branchless),
// and the library. The decoders take turns within each rep, so a busy
// stretch of a shared machine lands on all of them alike.
#include <snappy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "parquet/codec.h"
#include "parquet/metadata.h"
#include "parquet/reader.h"

namespace {

using quorlix::parquet::Codec;

struct Page {
  std::string packed;
  size_t raw_size = 0;
};

struct Column {
  std::string name;
  std::vector<Page> pages;
  size_t packed_bytes = 0;
  size_t raw_bytes = 0;
};

double seconds_of(const auto& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE REPS [COLUMN...]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int reps = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> wanted(argv + 3, argv + argc);

  auto metadata = quorlix::parquet::read_metadata_file(path);
  if (!metadata) {
    std::fprintf(stderr, "%s\n", metadata.error().c_str());
    return 1;
  }
  std::ifstream file(path, std::ios::binary);
  std::vector<Column> columns;
  for (const auto& group : (*metadata)->footer.row_groups) {
    for (size_t c = 0; c < group.columns.size(); ++c) {
      const auto& meta = *group.columns[c].meta_data;
      const std::string name = meta.path_in_schema.empty() ? std::to_string(c) : meta.path_in_schema.back();
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
      if (meta.codec != int32_t(Codec::Snappy)) continue;
      if (columns.size() <= c) columns.resize(group.columns.size());
      Column& column = columns[c];
      column.name = name;
      const int64_t start = meta.dictionary_page_offset ? std::min(*meta.dictionary_page_offset, meta.data_page_offset)
                                                        : meta.data_page_offset;
      std::string chunk(size_t(meta.total_compressed_size), '\0');
      file.seekg(start);
      file.read(chunk.data(), std::streamsize(chunk.size()));
      size_t at = 0;
      while (at < chunk.size()) {
        size_t header_size = 0;
        auto header = quorlix::parquet::decode_page_header(reinterpret_cast<const uint8_t*>(chunk.data() + at),
                                                           chunk.size() - at, header_size);
        if (!header) break;
        at += header_size;
        const size_t packed = size_t(header->compressed_page_size);
        // Version 2 data pages keep their levels uncompressed in front.
        size_t levels = 0;
        if (header->data_page_v2) {
          levels = size_t(header->data_page_v2->definition_levels_byte_length +
                          header->data_page_v2->repetition_levels_byte_length);
          if (!header->data_page_v2->is_compressed) levels = packed;
        }
        if (levels < packed) {
          Page page;
          page.packed.assign(chunk.data() + at + levels, packed - levels);
          page.raw_size = size_t(header->uncompressed_page_size) - levels;
          column.packed_bytes += page.packed.size();
          column.raw_bytes += page.raw_size;
          column.pages.push_back(std::move(page));
        }
        at += packed;
      }
    }
  }

  using quorlix::parquet::SnappyCopyDecoding;
  const SnappyCopyDecoding modes[] = {SnappyCopyDecoding::Adaptive, SnappyCopyDecoding::Branching,
                                      SnappyCopyDecoding::Branchless};
  constexpr int kModes = 3;
  std::vector<uint8_t> out, theirs;
  double ours_total[kModes] = {}, library_total = 0;
  size_t packed_total = 0, raw_total = 0;
  std::printf("column\tpages\tpacked_mb\traw_mb\tours_ms\tbranching_ms\tbranchless_ms\tlibrary_ms\n");
  for (const Column& column : columns) {
    if (column.pages.empty()) continue;
    double ours[kModes] = {1e9, 1e9, 1e9}, library = 1e9;
    for (int r = 0; r < reps; ++r) {
      for (int m = 0; m < kModes; ++m) {
        quorlix::parquet::set_snappy_copy_decoding(modes[m]);
        ours[m] = std::min(ours[m], seconds_of([&] {
          for (const Page& page : column.pages) {
            out.resize(page.raw_size);
            const auto status = quorlix::parquet::decompress(int32_t(Codec::Snappy),
                                                             reinterpret_cast<const uint8_t*>(page.packed.data()),
                                                             page.packed.size(), out.data(), out.size());
            if (!status) {
              std::fprintf(stderr, "%s: %s\n", column.name.c_str(), status.error().c_str());
              std::exit(1);
            }
          }
        }));
      }
      quorlix::parquet::set_snappy_copy_decoding(SnappyCopyDecoding::Adaptive);
      library = std::min(library, seconds_of([&] {
        for (const Page& page : column.pages) {
          theirs.resize(page.raw_size);
          snappy::RawUncompress(page.packed.data(), page.packed.size(), reinterpret_cast<char*>(theirs.data()));
        }
      }));
      // On the first rep, every page of every decoder must agree with the library.
      if (r == 0) {
        for (const Page& page : column.pages) {
          theirs.resize(page.raw_size);
          snappy::RawUncompress(page.packed.data(), page.packed.size(), reinterpret_cast<char*>(theirs.data()));
          for (const SnappyCopyDecoding mode : modes) {
            quorlix::parquet::set_snappy_copy_decoding(mode);
            out.assign(page.raw_size, 0);
            (void)quorlix::parquet::decompress(int32_t(Codec::Snappy),
                                               reinterpret_cast<const uint8_t*>(page.packed.data()),
                                               page.packed.size(), out.data(), out.size());
            if (out != theirs) {
              std::fprintf(stderr, "%s: our output differs from the library's\n", column.name.c_str());
              return 1;
            }
          }
          quorlix::parquet::set_snappy_copy_decoding(SnappyCopyDecoding::Adaptive);
        }
      }
    }
    for (int m = 0; m < kModes; ++m) ours_total[m] += ours[m];
    library_total += library;
    packed_total += column.packed_bytes;
    raw_total += column.raw_bytes;
    std::printf("%s\t%zu\t%.1f\t%.1f\t%.2f\t%.2f\t%.2f\t%.2f\n", column.name.c_str(), column.pages.size(),
                double(column.packed_bytes) / 1e6, double(column.raw_bytes) / 1e6, ours[0] * 1e3, ours[1] * 1e3,
                ours[2] * 1e3, library * 1e3);
  }
  std::printf("all\t-\t%.1f\t%.1f\t%.2f\t%.2f\t%.2f\t%.2f\n", double(packed_total) / 1e6, double(raw_total) / 1e6,
              ours_total[0] * 1e3, ours_total[1] * 1e3, ours_total[2] * 1e3, library_total * 1e3);
  return 0;
}
