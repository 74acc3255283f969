// The tar.gz stream of "pull_tar" as GNU tar and Python read it, and the unpacking of what
// GNU tar and Python pack (and of hostile archives) for "push_tar".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access/perms.h"
#include "runtime/runtime.h"
#include "support/as_nobody.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"
#include "transfer/gzip_stream.h"
#include "transfer/pack.h"
#include "transfer/tar_reader.h"
#include "transfer/tar_writer.h"
#include "transfer/unpack.h"
#include "util/json.h"

namespace hand {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempFolder;
using test::write_bytes;

// Output and exit status of a shell command.
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

struct Packed {
  std::optional<std::string> error;
  std::vector<std::string> chunks;
  std::string bytes() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

Packed pack(const fs::path& source, const fs::path& data_dir) {
  Runtime rt{1};
  auto [tx, rx] = make_pack_queue();
  Packed out;
  std::thread packer([&, tx = std::move(tx)]() mutable { out.error = pack_tar_gz(source, data_dir, std::move(tx)); });
  out.chunks = test::run_sync(rt, [](PackReceiver& rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> chunks;
    while (auto c = co_await rx.recv()) chunks.push_back(std::move(*c));
    co_return chunks;
  }(rx));
  packer.join();
  return out;
}

std::string gunzip(const std::string& gz) {
  std::size_t pos = 0;
  GzipReader r([&](std::span<char> b) -> Outcome<std::size_t> {
    const std::size_t n = std::min(b.size(), gz.size() - pos);
    std::memcpy(b.data(), gz.data() + pos, n);
    pos += n;
    return n;
  });
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = r.read(std::span<char>(buf, sizeof buf));
    if (std::holds_alternative<OpError>(got)) {
      ADD_FAILURE() << std::get<OpError>(got).message;
      return out;
    }
    if (std::get<std::size_t>(got) == 0) return out;
    out.append(buf, std::get<std::size_t>(got));
  }
}

class PackTest : public ::testing::Test {
 protected:
  TempFolder tmp{"pack_test"};
  fs::path src = tmp / "src";
  fs::path data = tmp / "src" / "agent-data";

  void SetUp() override {
    fs::create_directories(src / "a" / "empty");
    fs::create_directories(data);
    write_bytes(data / "config.json", "{\"token\":\"secret\"}");
    write_bytes(src / "a" / "x.txt", "xx");
    write_bytes(src / "a" / "y.txt", std::string(70000, 'y'));
    write_bytes(src / "b", "bee");
    write_bytes(src / "B", "capital");
    write_bytes(src / "bb", "");
    write_bytes(src / "ro.txt", "read only");
    ::chmod((src / "ro.txt").c_str(), 0444);
    fs::create_directories(src / "rodir");
    write_bytes(src / "rodir" / "in", "in");
    ::chmod((src / "rodir").c_str(), 0555);
    write_bytes(src / (std::string(150, 'L') + ".txt"), "long");
    write_bytes(src / "名字.txt", "unicode");
    fs::create_symlink("/etc/passwd", src / "link-out");
    fs::create_directory_symlink(src / "a", src / "link-dir");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
  }
  void TearDown() override { ::chmod((src / "rodir").c_str(), 0755); }
};

TEST_F(PackTest, GnuTarAndPythonReadTheStreamInOrderWithModesAndContents) {
  Packed p = pack(src, data);  // a FIFO in the folder must not block this
  ASSERT_FALSE(p.error) << *p.error;
  const std::string gz = p.bytes();
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
  for (std::size_t i = 0; i + 1 < p.chunks.size(); ++i) EXPECT_GE(p.chunks[i].size(), TRANSFER_CHUNK_BYTES);
  ASSERT_FALSE(p.chunks.empty());
  EXPECT_LT(p.chunks.back().size(), TRANSFER_CHUNK_BYTES);  // a small stream is one chunk
  write_bytes(tmp / "out.tar.gz", gz);

  auto [rc, listing] = shell("tar -tzf " + quote(tmp / "out.tar.gz"));
  ASSERT_EQ(rc, 0) << listing;
  const std::string expected = "B\n" + std::string(150, 'L') +
                               ".txt\na\na/empty\na/x.txt\na/y.txt\nb\nbb\nro.txt\nrodir\nrodir/in\n名字.txt\n";
  EXPECT_EQ(listing, expected);

  const std::string py =
      "import tarfile,sys\n"
      "t=tarfile.open(sys.argv[1],'r:gz')\n"
      "for m in t.getmembers():\n"
      "  d=t.extractfile(m).read() if m.isfile() else b''\n"
      "  print(m.name, m.type.decode(), oct(m.mode), m.size, len(d), m.uid, m.gid, repr(m.uname), d[:9].decode())\n";
  write_bytes(tmp / "read.py", py);
  auto [prc, pout] = shell("python3 " + quote(tmp / "read.py") + " " + quote(tmp / "out.tar.gz"));
  ASSERT_EQ(prc, 0) << pout;
  EXPECT_NE(pout.find("B 0 0o644 7 7 0 0 '' capital\n"), std::string::npos) << pout;
  EXPECT_NE(pout.find("a 5 0o755 0 0 0 0 '' \n"), std::string::npos) << pout;
  EXPECT_NE(pout.find("a/y.txt 0 0o644 70000 70000"), std::string::npos) << pout;
  EXPECT_NE(pout.find("ro.txt 0 0o444 9 9 0 0 '' read only\n"), std::string::npos) << pout;
  EXPECT_NE(pout.find("rodir 5 0o555 0"), std::string::npos) << pout;
  EXPECT_NE(pout.find(std::string(150, 'L') + ".txt 0 0o644 4 4 0 0 '' long\n"), std::string::npos) << pout;
  EXPECT_EQ(pout.find("agent-data"), std::string::npos);
  EXPECT_EQ(pout.find("link"), std::string::npos);
  EXPECT_EQ(pout.find("fifo"), std::string::npos);

  // The modification time, as GNU tar shows it.
  struct stat st {};
  ::stat((src / "b").c_str(), &st);
  auto [vrc, verbose] = shell("tar --full-time --utc -tvzf " + quote(tmp / "out.tar.gz") + " b");
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&st.st_mtim.tv_sec));
  EXPECT_NE(verbose.find(when), std::string::npos) << verbose;
}

TEST_F(PackTest, SingleFileIsOneEntryAndEmptyFolderOnlyTheEndMarker) {
  Packed one = pack(src / "b", data);
  ASSERT_FALSE(one.error);
  const std::string tar = gunzip(one.bytes());
  ASSERT_EQ(tar.size(), 512u + 512u + 1024u);
  EXPECT_EQ(tar.substr(0, 2), std::string("b\0", 2));
  EXPECT_EQ(tar[156], '0');
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(tar.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(tar.substr(124, 12), std::string("00000000003\0", 12));
  EXPECT_EQ(tar.substr(512, 3), "bee");

  fs::create_directory(tmp / "empty");
  Packed none = pack(tmp / "empty", data);
  ASSERT_FALSE(none.error);
  EXPECT_EQ(gunzip(none.bytes()), std::string(1024, '\0'));
}

TEST(TarHeader, BigNumbersInBase256AndChecksumAsGnuTarWritesIt) {
  TarHeader h{"f", 0644, std::uint64_t{1} << 34, -1, '0'};
  const std::string b = tar_header_blocks(h);
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(static_cast<unsigned char>(b[124]), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(b[131]), 0x04);  // 2^34 = 0x4_0000_0000
  EXPECT_EQ(b.substr(136, 12), std::string(12, '\xff'));
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  char want[8];
  std::snprintf(want, sizeof want, "%06o", sum);
  EXPECT_EQ(b.substr(148, 8), std::string(want) + std::string("\0 ", 2));
}

TEST_F(PackTest, ReleasedQueueCancelsThePacker) {
  write_bytes(src / "big", std::string(8 << 20, 'z'));  // compresses to one chunk or less
  std::mt19937 rng(7);
  std::string noise(4 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  write_bytes(src / "noise", noise);
  auto [tx, rx] = make_pack_queue();
  rx.release();
  EXPECT_EQ(pack_tar_gz(src, data, std::move(tx)), std::optional<std::string>("cancelled"));
}

TEST_F(PackTest, UnreadableSubfolderEndsThePackingUnreadableFileIsLeftOut) {
  HAND_AS_NOBODY_WHEN_ROOT();
  write_bytes(src / "secret", "s");
  ::chmod((src / "secret").c_str(), 0);
  Packed p = pack(src, data);
  ASSERT_FALSE(p.error) << *p.error;
  write_bytes(tmp / "o.tgz", p.bytes());
  EXPECT_EQ(shell("tar -tzf " + quote(tmp / "o.tgz")).second.find("secret"), std::string::npos);
  ::chmod((src / "a").c_str(), 0);
  Packed q = pack(src, data);
  ::chmod((src / "a").c_str(), 0755);
  EXPECT_EQ(q.error, std::optional<std::string>("Permission denied (os error 13)"));
}

// ---- unpacking

// A source over bytes, in pieces of `piece`, that fails the test when read again after its end.
ByteSource bytes_source(std::string data, std::size_t piece = 1000) {
  auto st = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  auto ended = std::make_shared<bool>(false);
  return [st, ended, piece](std::span<char> b) -> Outcome<std::size_t> {
    if (*ended) {
      ADD_FAILURE() << "read after the end of the data";
      return OpError{"传输被中止", "io"};
    }
    const std::size_t n = std::min({b.size(), piece, st->first.size() - st->second});
    std::memcpy(b.data(), st->first.data() + st->second, n);
    st->second += n;
    if (n == 0) *ended = true;
    return n;
  };
}

class UnpackTest : public ::testing::Test {
 protected:
  TempFolder tmp{"unpack_test"};
  fs::path root = fs::canonical(tmp.path()) / "root";
  fs::path target = root / "target";
  fs::path outside = fs::canonical(tmp.path()) / "outside";
  fs::path data = root / "target" / "agent-data";

  void SetUp() override {
    fs::create_directories(target);
    fs::create_directories(outside);
    fs::create_directories(data);
    write_bytes(outside / "victim", "original");
  }

  AccessScope scope() const {
    AccessScope s;
    s.mode = Mode::folders;
    s.home = root;
    s.roots.push_back(GrantedRoot{root.string(), root, true});
    s.protected_paths = {data};
    return s;
  }

  // Runs a Python script with the archive path as its argument and returns the archive.
  std::string python_archive(const std::string& body) {
    const std::string py = "import tarfile,io,sys\n" + body;
    write_bytes(tmp / "make.py", py);
    auto [rc, out] = shell("python3 " + quote(tmp / "make.py") + " " + quote(tmp / "a.tgz") + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
    return read_bytes(tmp / "a.tgz").value_or("");
  }

  Outcome<UnpackCounts> unpack(std::string gz, std::size_t piece = 1000) {
    return unpack_tar_gz(bytes_source(std::move(gz), piece), target, scope());
  }

  void expect_outside_untouched() {
    EXPECT_EQ(read_bytes(outside / "victim"), "original");
    EXPECT_EQ(test::entry_names(outside), std::vector<std::string>{"victim"});
  }

  // The error's text, or success with these counts.
  static void expect_outcome(const Outcome<UnpackCounts>& r, const std::optional<std::string>& error, std::uint64_t files,
                             std::uint64_t bytes) {
    if (error) {
      ASSERT_TRUE(std::holds_alternative<OpError>(r));
      EXPECT_EQ(std::get<OpError>(r).message, *error);
    } else {
      ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
      EXPECT_EQ(std::get<UnpackCounts>(r).files, files);
      EXPECT_EQ(std::get<UnpackCounts>(r).bytes, bytes);
    }
  }
};

const char* ADD_HELPERS =
    "def add(t, name, data=b'', type=tarfile.REGTYPE, link=''):\n"
    "  i=tarfile.TarInfo(name); i.type=type; i.linkname=link; i.size=len(data) if type==tarfile.REGTYPE else 0\n"
    "  t.addfile(i, io.BytesIO(data) if type==tarfile.REGTYPE else None)\n";

TEST_F(UnpackTest, GnuAndPaxArchivesWithLongAndUnicodeNames) {
  for (const std::string format : {"GNU_FORMAT", "PAX_FORMAT", "USTAR_FORMAT"}) {
    SCOPED_TRACE(format);
    fs::remove_all(target / "d");
    // ustar holds a long path only as a prefix of up to 155 bytes and a name of up to 100.
    const std::size_t leaf = format == "USTAR_FORMAT" ? 90 : 130;
    const std::string gz = python_archive(std::string(ADD_HELPERS) +
                                          "t=tarfile.open(sys.argv[1],'w:gz',format=tarfile." + format + ")\n"
                                          "add(t,'d',type=tarfile.DIRTYPE)\n"
                                          "add(t,'d/one.txt',b'one')\n"
                                          "add(t,'./d/dot.txt',b'dot')\n"
                                          "add(t,'d/' + 'n'*120 + '/' + 'm'*" + std::to_string(leaf) + ", b'long')\n"
                                          "add(t,'d/名字.txt','内容'.encode())\n"
                                          "add(t,'d/big', bytes(range(256))*1000)\n"
                                          "t.close()\n");
    auto r = unpack(gz);
    ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
    EXPECT_EQ(std::get<UnpackCounts>(r).files, 5u);
    EXPECT_EQ(std::get<UnpackCounts>(r).bytes, 3u + 3 + 4 + 6 + 256000);
    EXPECT_EQ(read_bytes(target / "d" / "one.txt"), "one");
    EXPECT_EQ(read_bytes(target / "d" / "dot.txt"), "dot");
    EXPECT_EQ(read_bytes(target / "d" / std::string(120, 'n') / std::string(leaf, 'm')), "long");
    EXPECT_EQ(read_bytes(target / "d" / "名字.txt"), "内容");
    EXPECT_EQ(read_bytes(target / "d" / "big")->size(), 256000u);
  }
}

TEST_F(UnpackTest, WhatGnuTarPacksUnpacksTheSame) {
  fs::create_directories(tmp / "src" / "sub");
  write_bytes(tmp / "src" / "sub" / (std::string(140, 'q')), "q");
  write_bytes(tmp / "src" / "top", "top");
  write_bytes(tmp / "src" / "名前", "ü");
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    fs::remove_all(target / "sub");
    ASSERT_EQ(shell("tar -C " + quote(tmp / "src") + " --format=" + format + " -czf " + quote(tmp / "g.tgz") + " .").first, 0);
    auto r = unpack(*read_bytes(tmp / "g.tgz"));
    ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
    EXPECT_EQ(std::get<UnpackCounts>(r).files, 3u);
    EXPECT_EQ(read_bytes(target / "sub" / std::string(140, 'q')), "q");
    EXPECT_EQ(read_bytes(target / "top"), "top");
    EXPECT_EQ(read_bytes(target / "名前"), "ü");
  }
}

TEST_F(UnpackTest, HostileEntriesAreSkippedAndTheRestWritten) {
  fs::create_symlink(outside, target / "planted");
  fs::create_directories(target / "existing-dir");
  fs::create_directories(target / "d");
  fs::create_symlink(outside / "victim", target / "d" / "lnk");
  const std::string victim = (outside / "victim").string();
  const std::string gz = python_archive(std::string(ADD_HELPERS) +
                                        "t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.GNU_FORMAT)\n"
                                        "add(t,'../escape',b'x')\n"
                                        "add(t,'a/../../escape2',b'x')\n"
                                        "add(t,'ok/../sneaky',b'x')\n"
                                        "add(t,'" + victim + "',b'abs')\n"
                                        "add(t,'\\\\back',b'x')\n"
                                        "add(t,'planted/victim',b'through link')\n"
                                        "add(t,'planted/new',b'through link')\n"
                                        "add(t,'sym',type=tarfile.SYMTYPE,link='" + victim + "')\n"
                                        "add(t,'hard',type=tarfile.LNKTYPE,link='" + victim + "')\n"
                                        "add(t,'fifo',type=tarfile.FIFOTYPE)\n"
                                        "add(t,'chr',type=tarfile.CHRTYPE)\n"
                                        "add(t,'blk',type=tarfile.BLKTYPE)\n"
                                        "add(t,'agent-data/config.json',b'{}')\n"
                                        "add(t,'existing-dir',b'file over folder')\n"
                                        "add(t,'.',type=tarfile.DIRTYPE)\n"
                                        "add(t,'d/ok',b'')\n"
                                        "add(t,'d/lnk',b'over a link in a folder just written')\n"
                                        "add(t,'d/lnk/x',b'x')\n"
                                        "add(t,'good/file',b'good')\n"
                                        "add(t,'empty',b'')\n"
                                        "t.close()\n");
  auto r = unpack(gz);
  ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
  EXPECT_EQ(std::get<UnpackCounts>(r).files, 3u);
  EXPECT_EQ(std::get<UnpackCounts>(r).bytes, 4u);
  expect_outside_untouched();
  EXPECT_EQ(test::entry_names(target),
            (std::vector<std::string>{"agent-data", "d", "empty", "existing-dir", "good", "planted"}));
  EXPECT_EQ(test::entry_names(target / "d"), (std::vector<std::string>{"lnk", "ok"}));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "existing-dir")));
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_FALSE(fs::exists(root / "escape"));
  EXPECT_FALSE(fs::exists(root / "sneaky"));
}

TEST_F(UnpackTest, ReplacedFileKeepsItsModeAndHardLinksAreNotWrittenThrough) {
  write_bytes(target / "script.sh", "old");
  ::chmod((target / "script.sh").c_str(), 0750);
  fs::create_hard_link(outside / "victim", target / "hardlinked");
  const std::string gz = python_archive(std::string(ADD_HELPERS) +
                                        "t=tarfile.open(sys.argv[1],'w:gz')\n"
                                        "add(t,'script.sh',b'new')\n"
                                        "add(t,'hardlinked',b'replaced')\n"
                                        "t.close()\n");
  auto r = unpack(gz);
  ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
  EXPECT_EQ(read_bytes(target / "script.sh"), "new");
  EXPECT_EQ(test::mode_bits(target / "script.sh"), 0750u);
  EXPECT_EQ(read_bytes(target / "hardlinked"), "replaced");
  expect_outside_untouched();
}

TEST_F(UnpackTest, StreamFaults) {
  const std::string gz = python_archive(std::string(ADD_HELPERS) +
                                        "t=tarfile.open(sys.argv[1],'w:gz')\n"
                                        "add(t,'f',b'data'*5000)\n"
                                        "t.close()\n");
  {
    SCOPED_TRACE("broken trailer after a complete archive");
    std::string bad = gz;
    bad[bad.size() - 5] ^= 0x55;  // CRC-32
    bad[bad.size() - 1] ^= 0x55;  // length
    auto r = unpack(bad);
    ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
    EXPECT_EQ(std::get<UnpackCounts>(r).files, 1u);
  }
  {
    SCOPED_TRACE("what follows a complete archive is no part of it, gzip or not");
    auto r = unpack(gz + "garbage that is no gzip member");
    ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
  }
  {
    SCOPED_TRACE("truncated");
    auto r = unpack(gz.substr(0, gz.size() / 2));
    ASSERT_TRUE(std::holds_alternative<OpError>(r));
  }
  {
    SCOPED_TRACE("damaged header");
    std::string bad = gz;
    bad[0] = 'x';
    auto r = unpack(bad);
    ASSERT_TRUE(std::holds_alternative<OpError>(r));
    EXPECT_EQ(std::get<OpError>(r).message, "invalid gzip header");
  }
  {
    SCOPED_TRACE("the transfer's own failure comes through unchanged");
    std::size_t served = 0;
    auto r = unpack_tar_gz(
        [&](std::span<char> b) -> Outcome<std::size_t> {
          if (served >= 100) return OpError{"传输被中止", "io"};
          const std::size_t n = std::min<std::size_t>(b.size(), 100);
          std::memcpy(b.data(), gz.data(), n);
          served += n;
          return n;
        },
        target, scope());
    ASSERT_TRUE(std::holds_alternative<OpError>(r));
    EXPECT_EQ(std::get<OpError>(r).message, "传输被中止");
  }
  {
    SCOPED_TRACE("no entries");
    Packed empty;
    GzipWriter w([&](std::string_view b) -> std::optional<std::string> {
      empty.chunks.emplace_back(b);
      return std::nullopt;
    });
    w.write(std::string(1024, '\0'));
    w.finish();
    auto r = unpack(empty.bytes());
    ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
    EXPECT_EQ(std::get<UnpackCounts>(r).files, 0u);
    EXPECT_EQ(std::get<UnpackCounts>(r).bytes, 0u);
  }
}

// Random damage to valid archives, and random bytes: never a crash, never a write outside.
TEST_F(UnpackTest, RandomAndCorruptedInputNeverEscapes) {
  fs::create_symlink(outside, target / "planted");
  const std::string gz = python_archive(std::string(ADD_HELPERS) +
                                        "t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.PAX_FORMAT)\n"
                                        "add(t,'a/b/c',b'c'*3000)\n"
                                        "add(t,'planted/x',b'x')\n"
                                        "add(t,'../up',b'u')\n"
                                        "add(t,'l',type=tarfile.SYMTYPE,link='../../outside')\n"
                                        "add(t,'l/through',b't')\n"
                                        "add(t,'p'*300,b'p')\n"
                                        "t.close()\n");
  // The plain tar too, so damage can hit headers behind a valid gzip layer.
  const std::string tar = gunzip(gz);
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const int kind = round % 3;
    if (kind == 0) {
      input = gz;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n; ++k) input[rng() % input.size()] = static_cast<char>(rng());
      if (rng() % 2) input.resize(rng() % input.size());
    } else if (kind == 1) {
      std::string t = tar;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 16); k < n; ++k) t[rng() % t.size()] = static_cast<char>(rng());
      if (rng() % 3 == 0) t.resize(rng() % t.size());
      GzipWriter w([&](std::string_view b) -> std::optional<std::string> {
        input.append(b);
        return std::nullopt;
      });
      w.write(t);
      w.finish();
    } else {
      input.assign(rng() % 4096, '\0');
      for (auto& c : input) c = static_cast<char>(rng());
      if (rng() % 2) input.replace(0, std::min<std::size_t>(10, input.size()), "\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff");
    }
    (void)unpack(input, 1 + rng() % 5000);
    expect_outside_untouched();
    ASSERT_FALSE(fs::exists(root / "up"));
  }
}

// ---- tar bytes made here, for the faults no writer makes on purpose

// Writes the checksum of a header block as the writer does (six digits, NUL, blank).
void reseal(char* h) {
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
}

// One entry in the writer's GNU form: its header(s), data and padding.
std::string tar_entry(const std::string& name, char type, std::string_view data = "") {
  TarHeader h;
  h.name = name;
  h.typeflag = type;
  h.size = data.size();
  std::string out = tar_header_blocks(h);
  out += data;
  out.append(tar_padding(data.size()), '\0');
  return out;
}

// The entry with `bytes` written into its first header at `at`, and the checksum made to fit
// again unless the checksum itself is the point.
std::string with_field(std::string entry, std::size_t at, std::string_view bytes, bool fix_checksum = true) {
  std::memcpy(entry.data() + at, bytes.data(), bytes.size());
  if (fix_checksum) reseal(entry.data());
  return entry;
}

// "LEN KEY=VALUE\n", LEN counting itself.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(static_cast<unsigned>(n));
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

const std::string END_MARKER(1024, '\0');

std::string gzip(std::string_view tar) {
  std::string out;
  GzipWriter w([&](std::string_view b) -> std::optional<std::string> {
    out.append(b);
    return std::nullopt;
  });
  w.write(tar);
  w.finish();
  return out;
}

// Every file and folder below `root` (folders end in "/"), links as "-> target", leaving out
// the agent's data folder of the fixture.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == "agent-data") {
      it.disable_recursion_pending();
      continue;
    }
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel + "/"] = "";
    } else if (it->file_size() > (64u << 20)) {
      out[rel] = "<" + std::to_string(it->file_size()) + " bytes>";  // a sparse file, not held in memory
    } else {
      out[rel] = read_bytes(it->path()).value_or("<unreadable>");
    }
  }
  return out;
}

// Empties the target but for the fixture's data folder.
void clear_target(const fs::path& target) {
  for (const auto& e : fs::directory_iterator(target)) {
    if (e.path().filename() != "agent-data") fs::remove_all(e.path());
  }
}

TEST_F(UnpackTest, EndsAtTheFirstFaultAndWritesOnlyFilesAndFolders) {
  const std::string a = tar_entry("a", '0', "first");  // 1024 bytes: the next header is at 1024
  const std::string inner = tar_entry("x", '0', "inner x") + tar_entry("y", '0', "inner y") + END_MARKER;
  std::string odd;
  for (char t : std::string("8ADEIMNVZ\x7f")) odd += tar_entry(std::string("odd-") + t, t, "data of an odd entry");
  for (char t : std::string("12346")) odd += tar_entry(std::string("odd-") + t, t);
  // A link's size carries no data: the next header follows it at once.
  odd += with_field(tar_entry("odd-link-sized", '2'), 124, "00000001130");
  const std::string pax_bad = tar_entry("././@PaxHeader", 'x', pax_record("path", "a") + pax_record("size", "x1"));
  const std::string meta_big = with_field(tar_entry("././@LongLink", 'L'), 124, "00010000000");
  struct Case {
    const char* name;
    std::string tar;
    std::optional<std::string> error;  // none: success
    std::map<std::string, std::string> after;
    std::function<void()> before = [] {};
  } cases[] = {
      {"complete", a + tar_entry("d", '5') + tar_entry("d/b", '0', "second") + END_MARKER, std::nullopt,
       {{"a", "first"}, {"d/", ""}, {"d/b", "second"}}},
      {"end of the data between two entries, no end marker", a, std::nullopt, {{"a", "first"}}},
      {"damaged checksum in the middle",
       a + with_field(tar_entry("b", '0', "second"), 148, "0000000", false) + tar_entry("c", '0', "third") + END_MARKER,
       "damaged tar header at byte 1024: bad checksum", {{"a", "first"}}},
      {"an inner tar behind a damaged header",
       a + with_field(tar_entry("inner.tar", '0', inner), 0, "I", false) + tar_entry("after", '0', "after") + END_MARKER,
       "damaged tar header at byte 1024: bad checksum", {{"a", "first"}}},
      {"every other typeflag is skipped with its data", a + odd + tar_entry("seven", '7', "contiguous") +
       tar_entry("nul", '\0', "nul type") + tar_entry("last", '0', "last") + END_MARKER, std::nullopt,
       {{"a", "first"}, {"seven", "contiguous"}, {"nul", "nul type"}, {"last", "last"}}},
      {"a file entry with a trailing slash is a file",
       tar_entry("s/", '0', "slash") + tar_entry("n/", '\0', "nul slash") + END_MARKER, std::nullopt,
       {{"s", "slash"}, {"n", "nul slash"}}},
      {"a folder over an existing file", a + tar_entry("f", '5') + tar_entry("g", '0', "g") + END_MARKER, "File exists (os error 17)",
       {{"a", "first"}, {"f", "old"}}, [&] { write_bytes(target / "f", "old"); }},
      {"a folder below a file", a + tar_entry("a/sub", '5') + END_MARKER, "Not a directory (os error 20)", {{"a", "first"}}},
      {"a file below a file", a + tar_entry("a/x", '0', "x") + END_MARKER, "Not a directory (os error 20)", {{"a", "first"}}},
      {"data cut short: the file keeps what came", a + tar_entry("b", '0', std::string(5000, 'b')).substr(0, 1024),
       "tar archive ends unexpectedly", {{"a", "first"}, {"b", std::string(512, 'b')}}},
      {"a header cut short", a + tar_entry("b", '0', "b").substr(0, 300), "tar archive ends unexpectedly", {{"a", "first"}}},
      {"a long name without its entry", a + tar_entry(std::string(150, 'l'), '0', "l").substr(0, 1024) + END_MARKER,
       "tar archive ends unexpectedly", {{"a", "first"}}},
      {"a long name of its own", tar_entry(std::string(150, 'l'), '0', "long") + END_MARKER, std::nullopt,
       {{std::string(150, 'l'), "long"}}},
      {"a malformed pax record", a + tar_entry("././@PaxHeader", 'x', "12 path=a\n") + tar_entry("p", '0', "p") + END_MARKER,
       "damaged tar header at byte 1024: malformed pax record", {{"a", "first"}}},
      {"a pax size that is no number", a + pax_bad + tar_entry("p", '0', "p") + END_MARKER,
       "damaged tar header at byte 1024: the pax size is not a number", {{"a", "first"}}},
      {"pax path and size", tar_entry("././@PaxHeader", 'x', pax_record("path", "renamed") + pax_record("size", "3")) +
       with_field(tar_entry("p", '0', "pax"), 124, "00000000077") + END_MARKER, std::nullopt, {{"renamed", "pax"}}},
      {"an extended header too large to hold", a + meta_big + END_MARKER,
       "tar header at byte 1024: extended header of 2097152 bytes is too large", {{"a", "first"}}},
      // Numbers that are no numbers, each with a checksum that fits.
      {"size 0000000001x", a + with_field(tar_entry("f", '0', "12345678"), 124, "0000000001x") + tar_entry("g", '0', "g") + END_MARKER,
       "damaged tar header at byte 1024: the size is not a number", {{"a", "first"}}},
      {"size with a blank inside", a + with_field(tar_entry("f", '0', "12345678"), 124, "0000000 010") + END_MARKER,
       "damaged tar header at byte 1024: the size is not a number", {{"a", "first"}}},
      {"negative base-256 size", a + with_field(tar_entry("f", '0', "1"), 124, std::string(12, '\xff')) + END_MARKER,
       "damaged tar header at byte 1024: the size is not a number", {{"a", "first"}}},
      {"mode 00006x4", a + with_field(tar_entry("f", '0', "1"), 100, "00006x4") + END_MARKER,
       "damaged tar header at byte 1024: the mode is not a number", {{"a", "first"}}},
      {"mtime 9", a + with_field(tar_entry("f", '0', "1"), 136, "00000000009") + END_MARKER,
       "damaged tar header at byte 1024: the mtime is not a number", {{"a", "first"}}},
      {"uid -1", a + with_field(tar_entry("f", '0', "1"), 108, "-000001") + END_MARKER,
       "damaged tar header at byte 1024: the uid is not a number", {{"a", "first"}}},
      {"checksum 12345x", a + with_field(tar_entry("f", '0', "1"), 148, "12345x\0 ", false) + END_MARKER,
       "damaged tar header at byte 1024: the checksum is not a number", {{"a", "first"}}},
      // The forms of numbers that writers do use.
      {"base-256 size, blank-padded mode, checksum without NUL",
       with_field(with_field(tar_entry("b256", '0', "base-256"), 124, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x08", 12)), 100, "   644 ") +
       with_field(tar_entry("sp", '0', "sp"), 124, "         2 ") + END_MARKER,
       std::nullopt, {{"b256", "base-256"}, {"sp", "sp"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_target(target);
    c.before();
    auto r = unpack(gzip(c.tar), 333);
    std::uint64_t files = 0, bytes = 0;
    for (const auto& [name, content] : c.after) {
      if (name.back() != '/') {
        ++files;
        bytes += content.size();
      }
    }
    expect_outcome(r, c.error, files, bytes);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(tree(target), c.after);
    expect_outside_untouched();
  }
}

// Entries that land on one path, or on a path above or below an earlier file, come out as if
// written one after the other, however many files are still being written when they come.
TEST_F(UnpackTest, EntriesOnOnePathKeepTheirArchiveOrder) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += tar_entry("d/f", '0', std::to_string(i));
  std::string filler;
  for (int i = 0; i < 100; ++i) filler += tar_entry("d/n" + std::to_string(i), '0', "n");
  std::map<std::string, std::string> filled{{"d/", ""}};
  for (int i = 0; i < 100; ++i) filled["d/n" + std::to_string(i)] = "n";
  auto with = [](std::map<std::string, std::string> m, std::map<std::string, std::string> more) {
    m.merge(more);
    return m;
  };
  const auto made_d = [&] { fs::create_directories(target / "d"); };
  const auto linked_d = [&] {
    fs::create_directories(target / "d");
    fs::create_directory_symlink("d", target / "L");
  };
  struct Case {
    const char* name;
    std::string tar;
    std::optional<std::string> error;  // none: success
    std::uint64_t files = 0, bytes = 0;
    std::map<std::string, std::string> after;
    std::function<void()> before = [] {};
  } cases[] = {
      {"the same file 300 times in a folder of its own", tar_entry("d", '5') + many + END_MARKER, std::nullopt, 300, 790,
       {{"d/", ""}, {"d/f", "299"}}},
      {"the same file 300 times in a folder that was there", many + END_MARKER, std::nullopt, 300, 790,
       {{"d/", ""}, {"d/f", "299"}}, made_d},
      {"the same file by its name and through a link", tar_entry("d/f", '0', "one") + tar_entry("L/f", '0', "two") + END_MARKER,
       std::nullopt, 2, 6, {{"d/", ""}, {"d/f", "two"}, {"L", "-> d"}}, linked_d},
      {"the same file through a link and by its name", tar_entry("L/f", '0', "one") + tar_entry("d/f", '0', "two") + END_MARKER,
       std::nullopt, 2, 6, {{"d/", ""}, {"d/f", "two"}, {"L", "-> d"}}, linked_d},
      {"a file, then a folder of its name", tar_entry("d", '5') + filler + tar_entry("d/f", '0', "file") +
       tar_entry("d/f", '5') + tar_entry("d/g", '0', "g") + END_MARKER, "File exists (os error 17)", 0, 0, with(filled, {{"d/f", "file"}})},
      {"a file, then a file below it", tar_entry("d", '5') + filler + tar_entry("d/f", '0', "file") +
       tar_entry("d/f/x", '0', "x") + tar_entry("d/g", '0', "g") + END_MARKER, "Not a directory (os error 20)", 0, 0, with(filled, {{"d/f", "file"}})},
      {"a file, then a folder below it", filler + tar_entry("d/f", '0', "file") + tar_entry("d/f/s", '5') + END_MARKER,
       "Not a directory (os error 20)", 0, 0, with(filled, {{"d/f", "file"}}), made_d},
      {"a folder, a file in it, the folder again and the file again",
       tar_entry("d", '5') + tar_entry("d/f", '0', "one") + tar_entry("d", '5') + tar_entry("d/f", '0', "two") + END_MARKER,
       std::nullopt, 2, 6, {{"d/", ""}, {"d/f", "two"}}},
      {"a link in the archive where a folder is", tar_entry("d", '5') + tar_entry("d/f", '0', "in d") +
       tar_entry("d", '2') + tar_entry("d/g", '0', "g") + END_MARKER, std::nullopt, 2, 5, {{"d/", ""}, {"d/f", "in d"}, {"d/g", "g"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_target(target);
    c.before();
    expect_outcome(unpack(gzip(c.tar), 4096), c.error, c.files, c.bytes);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(tree(target), c.after);
    expect_outside_untouched();
  }
}

// The transfer's own failure is the unpacking's failure, wherever in the stream it comes: here
// in stored (uncompressed) deflate blocks, so that the cuts fall inside the first header and
// inside the first file's data.
TEST_F(UnpackTest, TheTransfersOwnFailureComesThroughUnchanged) {
  write_bytes(tmp / "plain.tar", tar_entry("first", '0', pattern_bytes(3000)) + END_MARKER);
  ASSERT_EQ(shell("python3 -c 'import gzip,sys; open(sys.argv[2],\"wb\").write(gzip.compress(open(sys.argv[1],\"rb\").read(), 0))' " +
                  quote(tmp / "plain.tar") + " " + quote(tmp / "stored.gz")).first, 0);
  const std::string gz = *read_bytes(tmp / "stored.gz");
  for (const char* text : {TRANSFER_ABORTED_TEXT, TRANSFER_PAUSED_TEXT, TRANSFER_TOO_FAST_TEXT}) {
    for (std::size_t cut : {10u, 60u, 200u, 600u}) {
      SCOPED_TRACE(std::string(text) + " after " + std::to_string(cut) + " bytes");
      ASSERT_LT(cut, gz.size());
      clear_target(target);
      std::size_t served = 0;
      auto r = unpack_tar_gz(
          [&](std::span<char> b) -> Outcome<std::size_t> {
            if (served >= cut) return OpError{text, "io"};
            const std::size_t n = std::min({b.size(), cut - served, std::size_t{7}});
            std::memcpy(b.data(), gz.data() + served, n);
            served += n;
            return n;
          },
          target, scope());
      ASSERT_TRUE(std::holds_alternative<OpError>(r));
      EXPECT_EQ(std::get<OpError>(r).message, text);
    }
  }
}

// A gzip stream of several members is read to its end, as `gzip -d` reads it; an archive whose
// data runs out without its end blocks is complete only when nothing but zeros follows.
TEST_F(UnpackTest, EveryGzipMemberIsRead) {
  std::vector<std::string> entries;
  std::map<std::string, std::string> all;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string body = pattern_bytes(100 + 700 * static_cast<std::size_t>(i));
    entries.push_back(tar_entry(name, '0', body));
    all[name] = body;
  }
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string t;
    for (std::size_t i = from; i < to; ++i) t += entries[i];
    return t;
  };
  const std::string tar = joined(0, 25) + END_MARKER;
  std::string per_entry;
  for (const auto& e : entries) per_entry += gzip(e);
  per_entry += gzip(END_MARKER);
  const std::size_t inside = entries[0].size() + 300;  // within the data of the second file
  // With GNU gzip itself: `gzip >>` and `cat a.gz b.gz`.
  write_bytes(tmp / "a.tar", joined(0, 6));
  write_bytes(tmp / "b.tar", joined(6, 25) + END_MARKER);
  ASSERT_EQ(shell("gzip -c " + quote(tmp / "a.tar") + " > " + quote(tmp / "ab.gz") + " && gzip -c " + quote(tmp / "b.tar") +
                  " >> " + quote(tmp / "ab.gz")).first, 0);
  write_bytes(tmp / "c.tar", tar.substr(0, inside));
  write_bytes(tmp / "d.tar", tar.substr(inside));
  ASSERT_EQ(shell("gzip -k " + quote(tmp / "c.tar") + " " + quote(tmp / "d.tar") + " && cat " + quote(tmp / "c.tar.gz") + " " +
                  quote(tmp / "d.tar.gz") + " > " + quote(tmp / "cd.gz")).first, 0);
  const std::string six = joined(0, 6);
  std::map<std::string, std::string> first_six;
  for (int i = 0; i < 6; ++i) first_six["f" + std::to_string(i)] = all["f" + std::to_string(i)];
  struct Case {
    const char* name;
    std::string gz;
    std::optional<std::string> error;  // none: success with every file
    std::map<std::string, std::string> after;
  } cases[] = {
      {"split between entries", gzip(six) + gzip(joined(6, 25) + END_MARKER), std::nullopt, all},
      {"one member per entry", per_entry, std::nullopt, all},
      {"split inside a file", gzip(tar.substr(0, inside)) + gzip(tar.substr(inside)), std::nullopt, all},
      {"gzip >>", *read_bytes(tmp / "ab.gz"), std::nullopt, all},
      {"cat a.gz b.gz, split inside a file", *read_bytes(tmp / "cd.gz"), std::nullopt, all},
      {"empty members between", gzip("") + gzip(six) + gzip("") + gzip("") + gzip(joined(6, 25) + END_MARKER) + gzip(""), std::nullopt, all},
      {"zeros after the last member", gzip(tar) + std::string(5000, '\0'), std::nullopt, all},
      {"zeros after a member that ends between entries", gzip(six) + std::string(100, '\0'), std::nullopt, first_six},
      {"no gzip after a member that ends between entries", gzip(six) + "this is no gzip member", "trailing garbage after the gzip data",
       first_six},
      {"zeros, then a member", gzip(six) + std::string(512, '\0') + gzip(joined(6, 25) + END_MARKER),
       "trailing garbage after the gzip data", first_six},
      {"a next member cut short", gzip(six) + gzip(joined(6, 25) + END_MARKER).substr(0, 1000), "unexpected end of gzip stream", {}},
      {"a next member with a damaged header", gzip(six) + "\x1f\x8c" + gzip(joined(6, 25)).substr(2), "invalid gzip header", first_six},
  };
  for (auto& c : cases) {
    for (std::size_t piece : {7u, 777u, 100000u}) {
      SCOPED_TRACE(std::string(c.name) + ", read in pieces of " + std::to_string(piece));
      clear_target(target);
      std::uint64_t bytes = 0;
      for (const auto& [name, body] : c.after) bytes += body.size();
      expect_outcome(unpack(c.gz, piece), c.error, c.after.size(), bytes);
      if (::testing::Test::HasFatalFailure()) return;
      if (c.error && c.after.empty()) {
        // Cut inside a member: what came before the cut is there, nothing else.
        for (const auto& [name, body] : tree(target)) EXPECT_EQ(body, all.at(name).substr(0, body.size())) << name;
      } else {
        EXPECT_EQ(tree(target), c.after);
      }
    }
  }
}

// The disk that the files below `root` take, in bytes.
std::uint64_t disk_bytes(const fs::path& root) {
  std::uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) sum += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return sum;
}

// The bytes of a file that are data, not holes, as the file system reports them.
std::uint64_t data_bytes(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t sum = 0;
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    sum += static_cast<std::uint64_t>(hole - data);
    at = hole;
  }
  ::close(fd);
  return sum;
}

std::uint64_t allocated_bytes(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

std::string octal12(std::uint64_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%011llo", static_cast<unsigned long long>(v));
  return std::string(b, 12);  // with its NUL
}

using Regions = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// An old GNU sparse entry: four slots in the header, 21 in each extension block after it.
std::string gnu_sparse_entry(const std::string& name, const Regions& regions, std::uint64_t real, std::string_view data) {
  std::string e = tar_entry(name, 'S', data);
  std::string ext;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::string slot = octal12(regions[i].first) + octal12(regions[i].second);
    if (i < 4) {
      std::memcpy(e.data() + 386 + 24 * i, slot.data(), 24);
    } else {
      const std::size_t k = (i - 4) % 21;
      if (k == 0) {
        if (!ext.empty()) ext[ext.size() - 512 + 504] = 1;
        ext.append(512, '\0');
      }
      std::memcpy(ext.data() + ext.size() - 512 + 24 * k, slot.data(), 24);
    }
  }
  if (!ext.empty()) e[482] = 1;
  std::memcpy(e.data() + 483, octal12(real).data(), 12);
  reseal(e.data());
  return e.substr(0, 512) + ext + e.substr(512);
}

// A pax entry whose records come before its header.
std::string pax_entry(const std::string& name, const std::string& records, std::string_view data) {
  return tar_entry("././@PaxHeader", 'x', records) + tar_entry(name, '0', data);
}

std::string pax_sparse_records_00(const Regions& regions, std::uint64_t real) {
  std::string r = pax_record("GNU.sparse.size", std::to_string(real)) + pax_record("GNU.sparse.numblocks", std::to_string(regions.size()));
  for (const auto& [o, n] : regions) r += pax_record("GNU.sparse.offset", std::to_string(o)) + pax_record("GNU.sparse.numbytes", std::to_string(n));
  return r;
}

std::string pax_sparse_map_01(const Regions& regions) {
  std::string m;
  for (const auto& [o, n] : regions) m += (m.empty() ? "" : ",") + std::to_string(o) + "," + std::to_string(n);
  return m;
}

// Sparse 1.0: the map at the front of the data, NUL-padded to a block.
std::string sparse_map_block_10(const Regions& regions) {
  std::string m = std::to_string(regions.size()) + "\n";
  for (const auto& [o, n] : regions) m += std::to_string(o) + "\n" + std::to_string(n) + "\n";
  m.append(tar_padding(m.size()), '\0');
  return m;
}

std::string pax_sparse_10(const std::string& name, const std::string& map_block, std::uint64_t real, std::string_view data,
                          const std::string& version = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0")) {
  return pax_entry("./GNUSparseFile.0/" + name,
                   version + pax_record("GNU.sparse.name", name) + pax_record("GNU.sparse.realsize", std::to_string(real)),
                   map_block + std::string(data));
}

// What a sparse file with these regions holds.
std::string sparse_content(const Regions& regions, std::uint64_t real, std::string_view data) {
  std::string out(real, '\0');
  std::size_t at = 0;
  for (const auto& [o, n] : regions) {
    out.replace(o, n, data.substr(at, n));
    at += n;
  }
  return out;
}

// Sparse files in each of their forms, made here: the data at its offsets, the holes holes, the
// name from the sparse records. A map that does not hold is a damaged header.
TEST_F(UnpackTest, SparseMapsAreExpandedAndDamagedOnesEndTheUnpack) {
  const std::string a = tar_entry("a", '0', "first");  // the next header is at 1024
  const Regions two{{100, 3}, {2000, 4}};
  const std::string data = "abcdefg";
  const std::string content = sparse_content(two, 3000, data);
  Regions many;  // more than the header's four slots, more than one extension block
  std::string many_data;
  for (std::uint64_t i = 0; i < 30; ++i) {
    many.emplace_back(i * 100 + i, 1 + i % 3);
    many_data += std::string(1 + i % 3, static_cast<char>('A' + i % 26));
  }
  const std::string v10 = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0");
  const std::string bad = "damaged tar header at byte 1024: bad sparse map";
  struct Case {
    const char* name;
    std::string tar;
    std::optional<std::string> error;  // none: success
    std::map<std::string, std::string> after;
  } cases[] = {
      {"gnu S", a + gnu_sparse_entry("s", two, 3000, data) + END_MARKER, std::nullopt, {{"a", "first"}, {"s", content}}},
      {"gnu S with extension blocks", gnu_sparse_entry("s", many, 4000, many_data) + END_MARKER, std::nullopt,
       {{"s", sparse_content(many, 4000, many_data)}}},
      {"gnu S of holes only", gnu_sparse_entry("s", {{5000, 0}}, 5000, "") + END_MARKER, std::nullopt, {{"s", std::string(5000, '\0')}}},
      {"pax 0.0", a + pax_entry("s", pax_sparse_records_00(two, 3000), data) + END_MARKER, std::nullopt, {{"a", "first"}, {"s", content}}},
      {"pax 0.1", a + pax_entry("./GNUSparseFile.7/s", pax_record("GNU.sparse.size", "3000") + pax_record("GNU.sparse.numblocks", "2") +
                                    pax_record("GNU.sparse.name", "s") + pax_record("GNU.sparse.map", pax_sparse_map_01(two)), data) + END_MARKER,
       std::nullopt, {{"a", "first"}, {"s", content}}},
      {"pax 1.0", a + pax_sparse_10("s", sparse_map_block_10(two), 3000, data) + END_MARKER, std::nullopt, {{"a", "first"}, {"s", content}}},
      {"pax 1.0 with a map of several blocks", pax_sparse_10("s", sparse_map_block_10(many), 4000, many_data) + END_MARKER, std::nullopt,
       {{"s", sparse_content(many, 4000, many_data)}}},
      {"pax 1.0 with zero-length regions at both ends", pax_sparse_10("s", sparse_map_block_10({{0, 0}, {700, 0}}), 700, "") + END_MARKER,
       std::nullopt, {{"s", std::string(700, '\0')}}},
      // Damage.
      {"gnu S out of order", a + gnu_sparse_entry("s", {{2000, 4}, {100, 3}}, 3000, data) + END_MARKER, bad, {{"a", "first"}}},
      {"gnu S overlapping", a + gnu_sparse_entry("s", {{100, 3}, {102, 4}}, 3000, data) + END_MARKER, bad, {{"a", "first"}}},
      {"gnu S past the real size", a + gnu_sparse_entry("s", {{100, 3}, {2997, 4}}, 3000, data) + END_MARKER, bad, {{"a", "first"}}},
      {"gnu S carrying more than its map", a + gnu_sparse_entry("s", {{100, 3}}, 3000, data) + END_MARKER, bad, {{"a", "first"}}},
      {"gnu S carrying less than its map", a + gnu_sparse_entry("s", {{100, 3}, {2000, 5}}, 3000, data) + END_MARKER, bad, {{"a", "first"}}},
      {"gnu S with a slot that is no number", a + with_field(gnu_sparse_entry("s", two, 3000, data), 386 + 24 + 3, "9") + END_MARKER,
       bad, {{"a", "first"}}},
      {"gnu S with a used slot after an unused one",
       a + with_field(gnu_sparse_entry("s", {{100, 3}}, 3000, "abc"), 386 + 48, octal12(2000) + octal12(0)) + END_MARKER, bad, {{"a", "first"}}},
      {"gnu S with a negative real size",
       a + with_field(gnu_sparse_entry("s", {{100, 3}}, 3000, "abc"), 483, std::string(12, '\xff')) + END_MARKER, bad, {{"a", "first"}}},
      {"gnu S extension after the map ended", a + with_field(gnu_sparse_entry("s", {{100, 3}}, 3000, "abc"), 482, "\x01") + END_MARKER,
       bad, {{"a", "first"}}},
      {"gnu S extension block cut short", a + gnu_sparse_entry("s", many, 4000, many_data).substr(0, 700), "tar archive ends unexpectedly",
       {{"a", "first"}}},
      {"pax 0.0 offset without numbytes",
       a + pax_entry("s", pax_record("GNU.sparse.size", "3000") + pax_record("GNU.sparse.offset", "100") + pax_record("GNU.sparse.offset", "200") +
                              pax_record("GNU.sparse.numbytes", "7"), data) + END_MARKER, bad, {{"a", "first"}}},
      {"pax 0.0 numblocks that disagree", a + pax_entry("s", pax_sparse_records_00(two, 3000) + pax_record("GNU.sparse.numblocks", "3"), data) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 0.0 without a real size", a + pax_entry("s", pax_record("GNU.sparse.offset", "0") + pax_record("GNU.sparse.numbytes", "7"), data) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 0.0 offset that is no number", a + pax_entry("s", pax_sparse_records_00({{100, 3}}, 3000) + pax_record("GNU.sparse.offset", "1e3") +
                                                                   pax_record("GNU.sparse.numbytes", "4"), data) + END_MARKER, bad, {{"a", "first"}}},
      {"pax 0.1 odd map", a + pax_entry("s", pax_record("GNU.sparse.size", "3000") + pax_record("GNU.sparse.map", "100,3,2000"), data) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 0.1 past the real size", a + pax_entry("s", pax_record("GNU.sparse.size", "2002") + pax_record("GNU.sparse.map", pax_sparse_map_01(two)), data) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 0.1 map with an empty number", a + pax_entry("s", pax_record("GNU.sparse.size", "3000") + pax_record("GNU.sparse.map", "100,,2000,7"), data) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 1.0 map line that is no number", a + pax_sparse_10("s", "2\n100\n3\n2000\nfour\n" + std::string(492, '\0'), 3000, data) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 1.0 map not padded with NULs", a + pax_sparse_10("s", "2\n100\n3\n2000\n4\nxyz" + std::string(489, '\0'), 3000, data) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 1.0 map counting more regions than it holds", a + pax_sparse_10("s", sparse_map_block_10(two).replace(0, 1, "3"), 3000, data) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 1.0 map overlapping", a + pax_sparse_10("s", sparse_map_block_10({{100, 3}, {101, 4}}), 3000, data) + END_MARKER, bad, {{"a", "first"}}},
      {"pax 1.0 of an unknown version", a + pax_sparse_10("s", sparse_map_block_10(two), 3000, data,
                                                           pax_record("GNU.sparse.major", "2") + pax_record("GNU.sparse.minor", "0")) +
       END_MARKER, bad, {{"a", "first"}}},
      {"pax 1.0 map longer than the limit", a + pax_sparse_10("s", std::string(TAR_META_LIMIT + 512, '1'), 3000, data) + END_MARKER,
       "tar header at byte 1024: extended header of 1049088 bytes is too large", {{"a", "first"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_target(target);
    std::uint64_t files = 0, bytes = 0;
    for (const auto& [name, body] : c.after) files += 1, bytes += body.size();
    expect_outcome(unpack(gzip(c.tar), 333), c.error, files, bytes);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(tree(target), c.after);
    if (c.after.count("s")) EXPECT_LE(data_bytes(target / "s"), 4096u * 30);
  }
}

// Random maps in every form, in a gzip stream cut into random members: a map that holds gives
// the file its bytes and no more disk than its data; the same map made to break (out of order,
// overlapping, past the real size, carrying more or less than its data) is a damaged header,
// and nothing of the entry is written.
TEST_F(UnpackTest, RandomSparseMapsInRandomMembers) {
  std::mt19937 rng(20261217);
  const std::string a = tar_entry("a", '0', "first");
  const std::string after = tar_entry("after", '0', "after");
  for (int round = 0; round < 160; ++round) {
    Regions regions;
    std::uint64_t cursor = rng() % 3000, stored = 0;
    for (std::size_t i = 0, n = rng() % 40; i < n; ++i) {
      const std::uint64_t offset = cursor + (rng() % 4 == 0 ? 0 : rng() % 3000);
      const std::uint64_t length = rng() % 5 == 0 ? 0 : 1 + rng() % 2000;
      regions.emplace_back(offset, length);
      cursor = offset + length;
      stored += length;
    }
    std::uint64_t real = cursor + rng() % 3000;
    const std::string data = pattern_bytes(stored);
    const bool damage = rng() % 2 == 0;
    std::string how = "intact";
    if (damage) {
      const std::size_t i = regions.empty() ? 0 : rng() % regions.size();
      switch (regions.size() < 2 ? 0 : rng() % 4) {
        case 0:  // one byte more than the data carries, past the real size when there is no room
          if (regions.empty()) regions.emplace_back(real, 1), how = "a region after the end";
          else regions[i].second += 1, real = std::max(real, regions.back().first + regions.back().second), how = "a region longer than its data";
          break;
        case 1:
          if (regions[i].second == 0 && regions[(i + 1) % regions.size()].second == 0) regions[i].second = 1, how = "more than its data";
          else if (i + 1 < regions.size() && regions[i].second > 0) regions[i + 1].first = regions[i].first + regions[i].second - 1, how = "overlapping";
          else regions[i].second += 1, how = "more than its data";
          break;
        case 2: {
          const std::uint64_t end = regions.back().first + regions.back().second;
          if (end == 0) regions.back().second += 1, how = "more than its data";
          else real = end - 1, how = "past the real size";
          break;
        }
        default:
          if (i > 0 && regions[i - 1].first > 0) regions[i].first = regions[i - 1].first - 1, how = "out of order";
          else if (stored > 0) regions[i].second += 1, how = "more than its data";
          else regions.emplace_back(real + 1, 0), how = "past the real size";
          break;
      }
    }
    std::string entry;
    const int form = static_cast<int>(rng() % 4);
    switch (form) {
      case 0:
        entry = gnu_sparse_entry("s", regions, real, data);
        break;
      case 1:
        entry = pax_entry("s", pax_sparse_records_00(regions, real), data);
        break;
      case 2:
        entry = pax_entry("s", pax_record("GNU.sparse.size", std::to_string(real)) + pax_record("GNU.sparse.map", pax_sparse_map_01(regions)), data);
        break;
      default:
        entry = pax_sparse_10("s", sparse_map_block_10(regions), real, data);
        break;
    }
    const std::string tar = a + entry + after + END_MARKER;
    std::vector<std::size_t> cuts{0, tar.size()};
    for (std::size_t k = 0, n = rng() % 5; k < n; ++k) cuts.push_back(rng() % tar.size());
    std::sort(cuts.begin(), cuts.end());
    std::string gz;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) gz += gzip(std::string_view(tar).substr(cuts[k], cuts[k + 1] - cuts[k]));
    SCOPED_TRACE("round " + std::to_string(round) + ", form " + std::to_string(form) + ", " + how + ", " +
                 std::to_string(regions.size()) + " regions, " + std::to_string(cuts.size() - 1) + " members");
    clear_target(target);
    auto r = unpack(gz, 1 + rng() % 5000);
    expect_outside_untouched();
    if (damage) {
      expect_outcome(r, std::string("damaged tar header at byte 1024: bad sparse map"), 0, 0);
      EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"a", "first"}}));
    } else {
      expect_outcome(r, std::nullopt, 3, 5 + real + 5);
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_TRUE(read_bytes(target / "s") == sparse_content(regions, real, data));
      EXPECT_EQ(read_bytes(target / "after"), "after");
      EXPECT_LE(data_bytes(target / "s"), stored + 2 * 4096 * regions.size());
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// A sparse file of 8 GiB that carries one byte: the file gets its length, and the disk only the
// byte's block, in each wrapping.
TEST_F(UnpackTest, HugeSparseFileTakesOnlyTheDiskOfItsData) {
  constexpr std::uint64_t real = std::uint64_t{8} << 30;
  const Regions one{{real - 1, 1}};
  std::string gnu = gnu_sparse_entry("s", one, 0, "x");
  std::memcpy(gnu.data() + 483, "\x80\0\0\0\0\0\0\x02\0\0\0\0", 12);  // the real size in base-256
  reseal(gnu.data());
  const std::string after = tar_entry("after", '0', "after");
  for (const std::string& tar : {gnu + after + END_MARKER, pax_entry("s", pax_sparse_records_00(one, real), "x") + after + END_MARKER,
                                 pax_sparse_10("s", sparse_map_block_10(one), real, "x") + after + END_MARKER}) {
    clear_target(target);
    expect_outcome(unpack(gzip(tar)), std::nullopt, 2, real + 5);
    EXPECT_EQ(fs::file_size(target / "s"), real);
    EXPECT_EQ(read_bytes(target / "after"), "after");
    const int fd = ::open((target / "s").c_str(), O_RDONLY | O_CLOEXEC);
    char last = 0;
    EXPECT_EQ(::pread(fd, &last, 1, static_cast<off_t>(real - 1)), 1);
    ::close(fd);
    EXPECT_EQ(last, 'x');
    EXPECT_LE(allocated_bytes(target / "s"), 64u * 1024);
  }
}

// What GNU tar and bsdtar write for files with holes, in every sparse form they have, unpacks
// to the same bytes with the same holes.
TEST_F(UnpackTest, SparseFilesOfGnuTarAndBsdtarKeepTheirBytesAndHoles) {
  const fs::path src = tmp / "sparse";
  fs::create_directories(src);
  constexpr std::uint64_t real = 12u << 20;
  std::uint64_t carried = 0;
  {
    const int fd = ::open((src / "holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(real)), 0);
    // Six stretches of data, so that the old GNU form needs an extension block; one unaligned.
    const std::pair<std::uint64_t, std::size_t> stretches[] = {
        {0, 4096}, {1u << 20, 256u << 10}, {3u << 20, 8192}, {(5u << 20) + 123, 70000}, {9u << 20, 4096}, {real - 4096, 4096}};
    for (const auto& [at, n] : stretches) {
      const std::string bytes = pattern_bytes(n);
      ASSERT_EQ(::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
      carried += n;
    }
    ::close(fd);
  }
  ASSERT_EQ(shell("truncate -s 3M " + quote(src / "only-holes")).first, 0);
  write_bytes(src / "after", "after");
  const std::string want_holes = *read_bytes(src / "holes");
  const bool have_bsdtar = shell("bsdtar --version >/dev/null 2>&1").first == 0;
  std::vector<std::pair<std::string, std::string>> tools = {
      {"GNU tar, gnu format", "tar -C SRC --sparse --format=gnu -czf OUT holes only-holes after"},
      {"GNU tar, pax sparse 0.0", "tar -C SRC --sparse --format=posix --sparse-version=0.0 -czf OUT holes only-holes after"},
      {"GNU tar, pax sparse 0.1", "tar -C SRC --sparse --format=posix --sparse-version=0.1 -czf OUT holes only-holes after"},
      {"GNU tar, pax sparse 1.0", "tar -C SRC --sparse --format=posix --sparse-version=1.0 -czf OUT holes only-holes after"},
  };
  if (have_bsdtar) {
    tools.emplace_back("bsdtar, no options", "bsdtar -C SRC -czf OUT holes only-holes after");
    tools.emplace_back("bsdtar, pax", "bsdtar -C SRC --format pax -czf OUT holes only-holes after");
  }
  for (auto [name, cmd] : tools) {
    SCOPED_TRACE(name);
    const fs::path out = tmp / "sparse.tgz";
    cmd.replace(cmd.find("SRC"), 3, quote(src));
    cmd.replace(cmd.find("OUT"), 3, quote(out));
    ASSERT_EQ(shell(cmd + " 2>&1").first, 0);
    const std::string gz = *read_bytes(out);
    ASSERT_LT(gunzip(gz).size(), 1u << 20) << "the tool did not store the files as sparse";
    clear_target(target);
    expect_outcome(unpack(gz, 4096), std::nullopt, 3, real + (3u << 20) + 5);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(test::entry_names(target), (std::vector<std::string>{"after", "agent-data", "holes", "only-holes"}));
    EXPECT_TRUE(read_bytes(target / "holes") == want_holes);
    EXPECT_EQ(read_bytes(target / "only-holes"), std::string(3u << 20, '\0'));
    EXPECT_EQ(read_bytes(target / "after"), "after");
    // The data carried, rounded to blocks at each stretch's ends.
    EXPECT_LE(allocated_bytes(target / "holes"), carried + 6 * 2 * 4096);
    EXPECT_LE(allocated_bytes(target / "only-holes"), 4096u);
  }
  if (!have_bsdtar) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed: only GNU tar's archives were tried";
}

// Python's reader as the judge of mutated archives: for each archive, "damaged" when it stops
// at a header it finds invalid or at data cut short, else the contents of its regular file
// members (typeflag "0", NUL, "7", and sparse files expanded). "unknown" where the two readers
// differ by design: a global header (Python applies it, we leave it unused), Python failing
// outside its checks, or a sparse file too large to compare.
const char* PYTHON_JUDGE = R"PY(
import io, json, sys, tarfile
seen = []
base_frombuf = tarfile.TarInfo.frombuf.__func__
def frombuf(cls, buf, encoding, errors):
    obj = base_frombuf(cls, buf, encoding, errors)
    seen.append(buf[156:157])
    # Python turns a NUL-typed name ending in "/" into a folder; the typeflag decides here.
    if buf[156:157] == b'\0' and obj.type == tarfile.DIRTYPE:
        obj.type = tarfile.AREGTYPE
    return obj
tarfile.TarInfo.frombuf = classmethod(frombuf)
verdicts = []
for path in sys.argv[2:]:
    data = open(path, 'rb').read()
    seen.clear()
    v = {'state': 'ok', 'files': []}
    try:
        if data:
            t = tarfile.open(fileobj=io.BytesIO(data), mode='r:')
            count = 0
            while (m := t.next()) is not None:
                count += 1
                if count > 1000 or m.size < 0:
                    raise RuntimeError('runaway')
                # The entry's own header is the block before its data.
                raw_type = data[m.offset_data - 356:m.offset_data - 355]
                if m.isreg() and m.sparse is not None:
                    if m.size > (1 << 24):
                        v['state'] = 'unknown'
                    else:
                        v['files'].append(t.extractfile(m).read().hex())
                elif raw_type in (b'0', b'\0', b'7') and m.isreg():
                    v['files'].append(t.extractfile(m).read().hex())
            end = t.offset
            if end > len(data) or (end < len(data) and any(data[end:end + 512].ljust(512, b'x'))):
                v['state'] = 'damaged'
    except tarfile.TarError:
        v['state'] = 'damaged'
    except Exception:
        v['state'] = 'unknown'
    if b'g' in seen:
        v['state'] = 'unknown'
    verdicts.append(v)
json.dump(verdicts, open(sys.argv[1], 'w'))
)PY";

// Where the headers of a valid archive are.
std::vector<std::size_t> header_offsets(const std::string& tar) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at + 512 <= tar.size() && tar.find_first_not_of('\0', at) < at + 512) {
    out.push_back(at);
    const std::uint64_t size = std::strtoull(tar.substr(at + 124, 12).c_str(), nullptr, 8);
    const char type = tar[at + 156];
    at += 512 + (type >= '1' && type <= '6' ? 0 : (size + 511) / 512 * 512);
  }
  return out;
}

std::string mutate(std::string t, const std::vector<std::size_t>& heads, std::mt19937& rng) {
  static const std::string number_bytes("01234567 \0\x80\xff" "89x-+\t", 16);
  static const std::string types("0\0" "1234567LKxXgSDVMNAZ", 21);
  struct Field {
    std::size_t at, len;
  };
  static const Field fields[] = {{100, 8}, {108, 8}, {116, 8}, {124, 12}, {136, 12}, {148, 8}, {329, 8}, {337, 8}};
  for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n && !t.empty(); ++k) {
    const std::size_t h = heads[rng() % heads.size()];
    const bool whole = h + 512 <= t.size();
    const bool fix = rng() % 3 != 0;
    switch (rng() % 8) {
      case 0:
        t[rng() % t.size()] = static_cast<char>(rng());
        break;
      case 1:
        if (whole) {
          const Field f = fields[rng() % std::size(fields)];
          for (std::size_t i = rng() % f.len, m = 1 + rng() % 4; i < f.len && m > 0; ++i, --m) t[h + f.at + i] = number_bytes[rng() % number_bytes.size()];
          if (fix) reseal(t.data() + h);
        }
        break;
      case 2:
        if (whole) {
          t[h + 156] = rng() % 4 ? types[rng() % types.size()] : static_cast<char>(rng());
          if (fix) reseal(t.data() + h);
        }
        break;
      case 3:
        if (whole) {
          const std::size_t spots[] = {rng() % 100, 257 + rng() % 8, 345 + rng() % 155};
          t[h + spots[rng() % 3]] = rng() % 2 ? '/' : static_cast<char>(rng());
          if (fix) reseal(t.data() + h);
        }
        break;
      case 4:
        // The block after a header: a long name, pax records or a file's first bytes.
        if (h + 512 < t.size()) t[h + 512 + rng() % std::min<std::size_t>(512, t.size() - h - 512)] = static_cast<char>(rng());
        break;
      case 5:
        t.resize(rng() % 2 ? rng() % t.size() : (rng() % (t.size() / 512 + 1)) * 512);
        break;
      case 6:
        if (whole) {
          t[h + 386 + rng() % 110] = number_bytes[rng() % number_bytes.size()];
          if (fix) reseal(t.data() + h);
        }
        break;
      case 7: {
        // One digit for another, in the old sparse slots or in the block after the header (pax
        // records, a sparse map): the numbers change and the records mostly stay well-formed.
        const bool slots = rng() % 3 == 0;
        const std::size_t from = slots ? h + 386 : h + 512;
        const std::size_t span = slots ? 110 : 512;
        if (from >= t.size()) break;
        std::size_t at = from + rng() % std::min(span, t.size() - from);
        while (at < t.size() && at < from + span && (t[at] < '0' || t[at] > '9')) ++at;
        if (at >= t.size() || at >= from + span) break;
        t[at] = static_cast<char>('0' + rng() % (slots ? 8 : 10));
        if (slots && whole && fix) reseal(t.data() + h);
        break;
      }
    }
  }
  return t;
}

// Mutated archives, read by the unpacker and by Python side by side. The unpacker never
// writes outside the target or through a link, never succeeds where Python finds the archive
// damaged, writes no file that is not one of Python's regular members, and never puts more
// on the disk than the archive holds. HAND_UNPACK_FUZZ_ROUNDS and HAND_UNPACK_FUZZ_SEED set the
// number of archives and the seed for longer runs.
TEST_F(UnpackTest, MutatedArchivesNeverSucceedWherePythonFindsDamage) {
  const std::string members = std::string(ADD_HELPERS) +
                              "add(t,'d',type=tarfile.DIRTYPE)\n"
                              "add(t,'d/one',b'one')\n"
                              "add(t,'d/' + 'n'*120 + '/' + 'm'*90, b'long')\n"
                              "add(t,'d/名字','内容'.encode())\n"
                              "add(t,'empty')\n"
                              "add(t,'sym',type=tarfile.SYMTYPE,link='../../outside/victim')\n"
                              "add(t,'hard',type=tarfile.LNKTYPE,link='d/one')\n"
                              "add(t,'fifo',type=tarfile.FIFOTYPE)\n"
                              "add(t,'planted/x',b'through a link')\n"
                              "add(t,'../up',b'up')\n"
                              "add(t,'d/two',bytes(range(256))*9)\n";
  std::vector<std::string> bases;
  for (const char* format : {"GNU_FORMAT", "PAX_FORMAT", "USTAR_FORMAT"}) {
    bases.push_back(gunzip(python_archive("t=tarfile.open(sys.argv[1],'w:gz',format=tarfile." + std::string(format) + ")\n" +
                                          members + "add(t,'p'*" + (std::string(format) == "USTAR_FORMAT" ? "99" : "200") +
                                          ",b'p')\nt.close()\n")));
  }
  // Sparse files as GNU tar and bsdtar write them: the fields and maps that mutations reach.
  {
    const fs::path src = tmp / "sparse-src";
    fs::create_directories(src);
    const int fd = ::open((src / "sp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 65536), 0);
    for (off_t at : {off_t{0}, off_t{20480}, off_t{61440}}) ASSERT_EQ(::pwrite(fd, "sparse data", 11, at), 11);
    ::close(fd);
    write_bytes(src / "plain", "plain");
    std::vector<std::string> how = {"tar --sparse --format=gnu", "tar --sparse --format=posix --sparse-version=0.0",
                                    "tar --sparse --format=posix --sparse-version=0.1", "tar --sparse --format=posix --sparse-version=1.0"};
    if (shell("bsdtar --version >/dev/null 2>&1").first == 0) how.push_back("bsdtar");
    for (const auto& tool : how) {
      ASSERT_EQ(shell(tool + " -C " + quote(src) + " -cf " + quote(tmp / "sp.tar") + " sp plain").first, 0) << tool;
      bases.push_back(*read_bytes(tmp / "sp.tar"));
    }
  }
  bases.push_back(tar_entry("own", '0', "own") + tar_entry(std::string(140, 'q'), '0', "q") + tar_entry("dir", '5') +
                  tar_entry("dir/file", '\0', pattern_bytes(700)) + tar_entry("odd", 'V', "vol") + tar_entry("seven", '7', "7") +
                  END_MARKER);
  std::vector<std::vector<std::size_t>> heads;
  for (const auto& b : bases) heads.push_back(header_offsets(b));

  const char* env = std::getenv("HAND_UNPACK_FUZZ_ROUNDS");
  const char* seed = std::getenv("HAND_UNPACK_FUZZ_SEED");
  const int rounds = env ? std::atoi(env) : 600;
  std::mt19937 rng(seed ? static_cast<unsigned>(std::atoi(seed)) : 20250301u);
  std::vector<std::string> tars;
  std::string args;
  fs::create_directories(tmp / "fuzz");
  for (int i = 0; i < rounds; ++i) {
    const std::size_t b = rng() % bases.size();
    tars.push_back(mutate(bases[b], heads[b], rng));
    const fs::path p = tmp / "fuzz" / (std::to_string(i) + ".tar");
    write_bytes(p, tars.back());
    args += " " + quote(p);
  }
  write_bytes(tmp / "judge.py", PYTHON_JUDGE);
  // Python is handed the archives in batches, to keep each command line short.
  Json verdicts = Json::array();
  for (int from = 0; from < rounds; from += 500) {
    std::string batch;
    for (int i = from; i < std::min(rounds, from + 500); ++i) batch += " " + quote(tmp / "fuzz" / (std::to_string(i) + ".tar"));
    auto [rc, out] = shell("python3 " + quote(tmp / "judge.py") + " " + quote(tmp / "verdicts.json") + batch + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
    for (auto& v : Json::parse(*read_bytes(tmp / "verdicts.json"))) verdicts.push_back(v);
  }
  ASSERT_EQ(verdicts.size(), tars.size());

  fs::create_symlink(outside, target / "planted");
  int damaged = 0, succeeded = 0;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("archive " + (tmp / "fuzz" / (std::to_string(i) + ".tar")).string());
    for (const auto& e : fs::directory_iterator(target)) {
      if (e.path().filename() != "agent-data" && e.path().filename() != "planted") fs::remove_all(e.path());
    }
    const Json& v = verdicts[static_cast<std::size_t>(i)];
    const std::string& tar = tars[static_cast<std::size_t>(i)];
    auto r = unpack(gzip(tar), 1 + rng() % 3000);
    expect_outside_untouched();
    ASSERT_TRUE(fs::is_symlink(target / "planted"));
    ASSERT_FALSE(fs::exists(root / "up"));
    if (v["state"] == "damaged") {
      ++damaged;
      ASSERT_TRUE(std::holds_alternative<OpError>(r)) << "Python finds this archive damaged";
    }
    if (!std::holds_alternative<UnpackCounts>(r)) continue;
    ++succeeded;
    std::uint64_t on_disk = 0, slack = 0;
    for (const auto& [name, content] : tree(target)) {
      if (name == "planted" || name.back() == '/') continue;
      // A file with holes counts its data, a block more at each end of it.
      const std::uint64_t size = fs::file_size(target / name), data = data_bytes(target / name);
      on_disk += std::min(size, data);
      if (data < size) slack += 8192;
      if (v["state"] != "ok") continue;
      std::string hex;
      for (unsigned char c : content) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
      const auto& files = v["files"];
      ASSERT_NE(std::find(files.begin(), files.end(), hex), files.end()) << name << " is none of Python's files";
    }
    if (v["state"] == "ok") ASSERT_LE(std::get<UnpackCounts>(r).files, v["files"].size());
    ASSERT_LE(on_disk, tar.size() + slack);
    ASSERT_LE(disk_bytes(target), tar.size() + 4096 * 64);
  }
  // The mutations reach both sides of the judgement.
  EXPECT_GT(damaged, rounds / 10);
  EXPECT_GT(succeeded, rounds / 10);
}

TEST(ReceiveFile, ReplacesTheTargetKeepingItsModeAndCleansUpOnFailure) {
  TempFolder tmp{"receive_test"};
  const fs::path target = tmp / "t.txt";
  write_bytes(target, "old");
  ::chmod(target.c_str(), 0600);
  const fs::path part = tmp / ".t.txt.part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto r = receive_file(bytes_source(std::string(20000, 'n'), 3000), fd, part, target);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r));
  EXPECT_EQ(std::get<std::uint64_t>(r), 20000u);
  EXPECT_EQ(read_bytes(target), std::string(20000, 'n'));
  EXPECT_EQ(test::mode_bits(target), 0600u);
  EXPECT_FALSE(fs::exists(part));

  fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  int reads = 0;
  auto failed = receive_file(
      [&](std::span<char> b) -> Outcome<std::size_t> {
        if (++reads > 2) return OpError{"传输被中止", "io"};
        std::memset(b.data(), 'z', b.size());
        return b.size();
      },
      fd, part, target);
  ASSERT_TRUE(std::holds_alternative<OpError>(failed));
  EXPECT_EQ(std::get<OpError>(failed).message, "传输被中止");
  EXPECT_EQ(read_bytes(target), std::string(20000, 'n'));
  EXPECT_EQ(test::entry_names(tmp.path()), std::vector<std::string>{"t.txt"});
}

// A failure of the system reads as in the file operations: its text and " (os error N)".
TEST(ReceiveFile, SystemFailuresCarryTheSystemErrorText) {
  const struct {
    const char* what;
    int open_flags;       // of the part file as the receiver gets it
    bool target_is_folder;  // the rename cannot replace it
    std::string error;
    bool part_stays;
  } receive_cases[] = {
      {"the write fails", O_RDONLY, false, "Bad file descriptor (os error 9)", false},
      {"the rename fails", O_WRONLY, true, "Is a directory (os error 21)", true},
  };
  for (const auto& c : receive_cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp{"receive_test"};
    const fs::path target = tmp / "t";
    if (c.target_is_folder) {
      fs::create_directory(target);
      write_bytes(target / "inside", "kept");
    } else {
      write_bytes(target, "old");
    }
    const fs::path part = tmp / ".t.part";
    write_bytes(part, "");
    const int fd = ::open(part.c_str(), c.open_flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = receive_file(bytes_source("new data"), fd, part, target);
    ASSERT_TRUE(std::holds_alternative<OpError>(r));
    EXPECT_EQ(std::get<OpError>(r).message, c.error);
    EXPECT_EQ(fs::exists(part), c.part_stays);
    EXPECT_EQ(read_bytes(c.target_is_folder ? target / "inside" : target), c.target_is_folder ? "kept" : "old");
  }
}

}  // namespace
}  // namespace hand
