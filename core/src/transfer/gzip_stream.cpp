#include "transfer/gzip_stream.h"

#include <isa-l/igzip_lib.h>

#include <vector>

namespace hand {

struct GzipWriter::State {
  isal_zstream z{};
  std::vector<std::uint8_t> level_buf = std::vector<std::uint8_t>(ISAL_DEF_LVL1_DEFAULT);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(GZIP_OUTPUT_BYTES);
};

GzipWriter::GzipWriter(ByteSink sink) : st_(std::make_unique<State>()), sink_(std::move(sink)) {
  isal_deflate_init(&st_->z);
  st_->z.level = 1;
  st_->z.level_buf = st_->level_buf.data();
  st_->z.level_buf_size = static_cast<std::uint32_t>(st_->level_buf.size());
  st_->z.gzip_flag = IGZIP_GZIP_NO_HDR;  // our own header, the library's trailer
  st_->z.flush = NO_FLUSH;
}

GzipWriter::~GzipWriter() = default;

std::optional<std::string> GzipWriter::run(bool last) {
  if (!header_sent_) {
    header_sent_ = true;
    if (auto e = sink_(std::string_view(reinterpret_cast<const char*>(GZIP_HEADER), sizeof GZIP_HEADER))) return e;
  }
  isal_zstream& z = st_->z;
  z.end_of_stream = last ? 1 : 0;
  for (;;) {
    z.next_out = st_->out.data();
    z.avail_out = static_cast<std::uint32_t>(st_->out.size());
    const int rc = isal_deflate(&z);
    if (rc != COMP_OK) return "gzip compression failed (" + std::to_string(rc) + ")";
    const std::size_t produced = st_->out.size() - z.avail_out;
    if (produced > 0) {
      if (auto e = sink_(std::string_view(reinterpret_cast<const char*>(st_->out.data()), produced))) return e;
    }
    if (last) {
      if (z.internal_state.state == ZSTATE_END) return std::nullopt;
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> GzipWriter::write(std::string_view data) {
  if (finished_) return "gzip stream already finished";
  // ISA-L counts input in 32 bits.
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    st_->z.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
    st_->z.avail_in = static_cast<std::uint32_t>(n);
    if (auto e = run(false)) return e;
    data.remove_prefix(n);
  }
  return std::nullopt;
}

std::optional<std::string> GzipWriter::finish() {
  if (finished_) return std::nullopt;
  finished_ = true;
  st_->z.next_in = nullptr;
  st_->z.avail_in = 0;
  return run(true);
}

struct GzipReader::State {
  inflate_state s{};
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(GZIP_INPUT_BYTES);
};

GzipReader::GzipReader(ByteSource source) : st_(std::make_unique<State>()), source_(std::move(source)) {
  isal_inflate_init(&st_->s);
  st_->s.crc_flag = ISAL_GZIP;  // parses the header, checks the trailer
}

GzipReader::~GzipReader() = default;

namespace {

std::string inflate_error_text(int rc) {
  switch (rc) {
    case ISAL_INVALID_WRAPPER:
      return "invalid gzip header";
    case ISAL_INCORRECT_CHECKSUM:
      return "gzip checksum mismatch";
    case ISAL_INVALID_BLOCK:
    case ISAL_INVALID_SYMBOL:
    case ISAL_INVALID_LOOKBACK:
      return "corrupt deflate stream";
    default:
      return "gzip decoding failed (" + std::to_string(rc) + ")";
  }
}

}  // namespace

Outcome<std::size_t> GzipReader::read(std::span<char> out) {
  if (pending_) return *pending_;
  if (out.empty()) return std::size_t{0};
  inflate_state& s = st_->s;
  for (;;) {
    if (s.avail_in == 0 && !source_ended_) {
      auto got = source_(std::span<char>(reinterpret_cast<char*>(st_->in.data()), st_->in.size()));
      if (auto* e = std::get_if<OpError>(&got)) {
        pending_ = *e;
        return *e;
      }
      const std::size_t n = std::get<std::size_t>(got);
      if (n == 0) {
        source_ended_ = true;
      } else {
        s.next_in = st_->in.data();
        s.avail_in = static_cast<std::uint32_t>(n);
      }
    }
    if (member_done_) {
      // Between members: another one, zeros up to the end, or the end itself.
      if (s.avail_in == 0) {
        if (source_ended_) return std::size_t{0};
        continue;
      }
      if (s.next_in[0] == 0) {
        zeros_ = true;
        ++s.next_in;
        --s.avail_in;
        continue;
      }
      if (zeros_ || s.next_in[0] != GZIP_HEADER[0]) {
        pending_ = OpError{"trailing garbage after the gzip data", "io"};
        return *pending_;
      }
      isal_inflate_reset(&s);
      s.crc_flag = ISAL_GZIP;
      member_done_ = false;
    }
    const std::uint32_t in_before = s.avail_in;
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), 1u << 30));
    const std::uint32_t room = s.avail_out;
    const int rc = isal_inflate(&s);
    const std::size_t produced = room - s.avail_out;
    if (rc < 0) {
      pending_ = OpError{inflate_error_text(rc), "io"};
      if (produced > 0) return produced;
      return *pending_;
    }
    if (s.block_state == ISAL_BLOCK_FINISH) member_done_ = true;
    if (produced > 0) return produced;
    if (member_done_) continue;
    if (s.avail_in == in_before && (source_ended_ || in_before > 0)) {
      // No progress: the input ended too early, or the decoder is stuck on what it has.
      pending_ = OpError{source_ended_ ? "unexpected end of gzip stream" : "corrupt deflate stream", "io"};
      return *pending_;
    }
  }
}

}  // namespace hand
