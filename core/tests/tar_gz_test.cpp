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
#include "transfer/tar_writer.h"
#include "transfer/unpack.h"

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
  EXPECT_EQ(q.error, std::optional<std::string>("Permission denied"));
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
};

const char* ADD_HELPERS =
    "def add(t, name, data=b'', type=tarfile.REGTYPE, link=''):\n"
    "  i=tarfile.TarInfo(name); i.type=type; i.linkname=link; i.size=len(data) if type==tarfile.REGTYPE else 0\n"
    "  t.addfile(i, io.BytesIO(data) if type==tarfile.REGTYPE else None)\n";

TEST_F(UnpackTest, GnuAndPaxArchivesWithLongAndUnicodeNames) {
  for (const char* format : {"GNU_FORMAT", "PAX_FORMAT"}) {
    SCOPED_TRACE(format);
    fs::remove_all(target / "d");
    const std::string gz = python_archive(std::string(ADD_HELPERS) +
                                          "t=tarfile.open(sys.argv[1],'w:gz',format=tarfile." + format + ")\n"
                                          "add(t,'d',type=tarfile.DIRTYPE)\n"
                                          "add(t,'d/one.txt',b'one')\n"
                                          "add(t,'./d/dot.txt',b'dot')\n"
                                          "add(t,'d/' + 'n'*120 + '/' + 'm'*130, b'long')\n"
                                          "add(t,'d/名字.txt','内容'.encode())\n"
                                          "add(t,'d/big', bytes(range(256))*1000)\n"
                                          "t.close()\n");
    auto r = unpack(gz);
    ASSERT_TRUE(std::holds_alternative<UnpackCounts>(r)) << std::get<OpError>(r).message;
    EXPECT_EQ(std::get<UnpackCounts>(r).files, 5u);
    EXPECT_EQ(std::get<UnpackCounts>(r).bytes, 3u + 3 + 4 + 6 + 256000);
    EXPECT_EQ(read_bytes(target / "d" / "one.txt"), "one");
    EXPECT_EQ(read_bytes(target / "d" / "dot.txt"), "dot");
    EXPECT_EQ(read_bytes(target / "d" / std::string(120, 'n') / std::string(130, 'm')), "long");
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
    SCOPED_TRACE("anything after the first member is never read");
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

}  // namespace
}  // namespace hand
