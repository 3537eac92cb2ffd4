/*
 * Checks the archive reader and writer against hand-built byte strings, so the stored format
 * itself is pinned and not just a round trip. Store runs a writing step and returns its bytes,
 * while LoadError runs a reading step that must throw and returns the cause. Classes and objects
 * share one index table per archive, numbered in order of first appearance, so reads and writes
 * must follow the same order for references to resolve. The last tests leave the format and check
 * that the file sink changes the target only on commit.
 */
#include "mfc/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <filesystem>
#include <functional>
#include <memory>

#include "support/bytes.h"
#include "support/file_util.h"
#include "support/test_env.h"
#include "test_classes.h"

namespace {

using archtest::Node;
using archtest::Point;
using mfc::ArchiveError;
using mfc::CArchive;
using mfc::CArchiveException;
using mfc::CMemorySink;
using testbytes::Bytes;

// The sink is declared before the archive because the archive writes into it and must be destroyed
// first. The bytes are taken while the archive still exists, so the writes must have reached the
// sink by then.
std::string Store(const std::function<void(CArchive &)> &f) {
  CMemorySink sink;
  CArchive ar(sink);
  f(ar);
  return sink.take();
}

// Runs f on a loading archive and turns the exception into a return value, with the error position
// in offset when the caller wants it. If f ends normally, the test is marked failed, and the
// ReadFailed returned after that is only a filler. The archive reads from the caller's bytes, so
// they must live until f ends.
ArchiveError LoadError(const std::string &bytes, const std::function<void(CArchive &)> &f,
                       uint64_t *offset = nullptr) {
  CArchive ar(bytes.data(), bytes.size(), archtest::Registry());
  try {
    f(ar);
  } catch (const CArchiveException &e) {
    if (offset) *offset = e.offset();
    return e.cause();
  }
  ADD_FAILURE() << "no error";
  return ArchiveError::ReadFailed;
}

TEST(Archive, PrimitivesAreLittleEndian) {
  // The double is spelled out byte by byte: -1.5 is 0xBFF8000000000000, so with the low byte first
  // it is six zero bytes, then F8 and BF.
  std::string want =
      Bytes().b(0xA5).w(0x1234).d(0xDEADBEEF).raw({0, 0, 0, 0, 0, 0, 0xF8, 0xBF}).str();
  EXPECT_EQ(Store([](CArchive &ar) {
              ar.WriteByte(0xA5);
              ar.WriteWord(0x1234);
              ar.WriteDword(0xDEADBEEF);
              ar.WriteDouble(-1.5);
            }),
            want);
  CArchive ar(want.data(), want.size(), archtest::Registry());
  EXPECT_EQ(ar.ReadByte(), 0xA5);
  EXPECT_EQ(ar.ReadWord(), 0x1234);
  EXPECT_EQ(ar.ReadDword(), 0xDEADBEEFu);
  EXPECT_EQ(ar.ReadDouble(), -1.5);
  EXPECT_TRUE(ar.AtEnd());
}

// The length prefix of a text at each boundary of its three forms.
TEST(Archive, TextLengthForms) {
  // A length up to 254 takes one byte. From 255 on, 0xFF is followed by a WORD, and from 0xFFFE on
  // that WORD is 0xFFFF with a DWORD after it. The length 0xFFFE already needs the DWORD because
  // the WORD 0xFFFE is the marker of a unicode text, which the reader refuses.
  struct Case {
    size_t n;
    std::string prefix;
  } cases[] = {
      {0, Bytes().b(0).str()},
      {254, Bytes().b(0xFE).str()},
      {255, Bytes().b(0xFF).w(255).str()},
      {0xFFFD, Bytes().b(0xFF).w(0xFFFD).str()},
      {0xFFFE, Bytes().b(0xFF).w(0xFFFF).d(0xFFFE).str()},
      {0x10000, Bytes().b(0xFF).w(0xFFFF).d(0x10000).str()},
  };
  for (const auto &c : cases) {
    std::string text(c.n, 'x');
    // The letters cycle, so a text that is read from a slightly wrong position differs from the
    // one expected.
    for (size_t i = 0; i < c.n; ++i) text[i] = char('a' + i % 26);
    std::string golden = c.prefix + text;
    EXPECT_EQ(Store([&](CArchive &ar) { ar.WriteString(text); }), golden) << c.n;
    CArchive ar(golden.data(), golden.size(), archtest::Registry());
    EXPECT_EQ(ar.ReadString(), text) << c.n;
    EXPECT_TRUE(ar.AtEnd()) << c.n;
  }
}

TEST(Archive, CountForms) {
  // A count has two forms: a WORD up to 0xFFFE, then 0xFFFF followed by a DWORD. Unlike a text
  // length, 0xFFFE is an ordinary value here.
  struct Case {
    DWORD n;
    std::string bytes;
  } cases[] = {
      {0, Bytes().w(0).str()},
      {0xFFFE, Bytes().w(0xFFFE).str()},
      {0xFFFF, Bytes().w(0xFFFF).d(0xFFFF).str()},
      {0x12345678, Bytes().w(0xFFFF).d(0x12345678).str()},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Store([&](CArchive &ar) { ar.WriteCount(c.n); }), c.bytes) << c.n;
    CArchive ar(c.bytes.data(), c.bytes.size(), archtest::Registry());
    // With a least element size of 0, a count is not held against the bytes left, so 0x12345678 is
    // accepted although nothing follows it.
    EXPECT_EQ(ar.ReadCount(0), c.n) << c.n;
  }
}

TEST(Archive, LengthsAndCountsAreCheckedAgainstWhatRemains) {
  struct Case {
    const char *what;
    std::string bytes;
    ArchiveError want;
    // Where the error is reported. A text that is too long for the data is reported at its start,
    // offset 0, and not where the bytes run out. In the cut length, the 0xFF has been read and the
    // WORD at offset 1 has one byte only, so the offset is 1.
    uint64_t offset;
  } cases[] = {
      {"short text", Bytes().b(5).raw({'a', 'b'}).str(), ArchiveError::EndOfFile, 0},
      {"huge text", Bytes().b(0xFF).w(0xFFFF).d(0xFFFFFFF0).str(), ArchiveError::EndOfFile, 0},
      {"unicode marker", Bytes().b(0xFF).w(0xFFFE).d(2).str(), ArchiveError::BadValue, 0},
      {"cut text length", Bytes().b(0xFF).b(1).str(), ArchiveError::EndOfFile, 1},
      {"empty", std::string(), ArchiveError::EndOfFile, 0},
  };
  for (const auto &c : cases) {
    // No case expects 99, so an offset that was never set is noticed.
    uint64_t off = 99;
    EXPECT_EQ(LoadError(
                  c.bytes, [](CArchive &ar) { ar.ReadString(); }, &off),
              c.want)
        << c.what;
    EXPECT_EQ(off, c.offset) << c.what;
  }
  // A count of 0xFFFFFFFF elements of at least two bytes each in 10 bytes.
  std::string huge = Bytes().w(0xFFFF).d(0xFFFFFFFF).w(0).w(0).str();
  // The count itself takes 6 of the 10 bytes. The 4 left hold two elements of two bytes at most,
  // so the count is refused before a caller can loop or reserve memory by it.
  EXPECT_EQ(LoadError(huge, [](CArchive &ar) { ar.ReadCount(2); }), ArchiveError::TooLarge);
  std::string fits = Bytes().w(2).w(0).w(0).str();
  CArchive ar(fits.data(), fits.size(), archtest::Registry());
  // Two elements of two bytes need exactly the 4 bytes that remain, so the limit is inclusive.
  EXPECT_EQ(ar.ReadCount(2), 2u);
}

// A node with two points, a shared reference to the first, a null-free child list.
std::string NodeGolden() {
  // 0xFFFF introduces a new class with its schema, name length and name. 0x8000 plus an index
  // names a class seen before, and a plain index refers to an object. In order of appearance the
  // indexes are class TNode 1, node 2, class TPoint 3, points 4 and 5, child 6. Changing the order
  // of the parts renumbers the references 0x8003, 4 and 0x8001 as well.
  return Bytes()
      .w(0xFFFF)
      .w(1)
      .w(5)
      .raw("TNode")  // CLASS TNode: index 1; the node takes 2
      .b(1)
      .raw("n")  // name
      .w(2)      // two points
      .w(0xFFFF)
      .w(3)
      .w(6)
      .raw("TPoint")  // CLASS TPoint: index 3; point takes 4
      .w(7)
      .w(0x8003)  // TPoint again; point takes 5
      .w(8)
      .w(1)
      .w(4)       // one shared point: object 4
      .w(1)       // one child
      .w(0x8001)  // TNode again: index 6
      .b(0)
      .w(0)
      .w(0)
      .w(0)
      .str();
}

TEST(Archive, ObjectsClassesAndBackReferences) {
  std::string golden = NodeGolden();
  CArchive ar(golden.data(), golden.size(), archtest::Registry());
  static const mfc::CRuntimeClass *const nodes[] = {&archtest::kNodeClass};
  auto r = ar.ReadObject(nodes);
  ASSERT_TRUE(ar.AtEnd());
  // The caller owns the object it gets. Deleting the node frees its points and children too, but
  // not the entries of its shared list.
  std::unique_ptr<Node> n(static_cast<Node *>(r.object));
  EXPECT_TRUE(r.isNew);
  EXPECT_EQ(r.cls, &archtest::kNodeClass);
  EXPECT_EQ(n->name, "n");
  ASSERT_EQ(n->points.size(), 2u);
  EXPECT_EQ(n->points[0]->x, 7);
  EXPECT_EQ(n->points[1]->x, 8);
  ASSERT_EQ(n->shared.size(), 1u);
  // The addresses are compared, not the values: a reference must give the object already read and
  // not a copy of it.
  EXPECT_EQ(n->shared[0], n->points[0]);
  ASSERT_EQ(n->children.size(), 1u);
  EXPECT_EQ(n->children[0]->name, "");
  // Writing what was read reproduces the bytes.
  EXPECT_EQ(Store([&](CArchive &w) { w.WriteObject(n.get(), &archtest::kNodeClass); }), golden);
}

// Index 0x7FFF and beyond use the long forms: 0x7FFF + DWORD (bit 31 set for a class).
TEST(Archive, BigClassAndObjectIndexes) {
  // TPoint is class 1; 0x7FFD points take 2 .. 0x7FFE; TNode's class takes 0x7FFF and the
  // node 0x8000; its shared list names the last point (short form); its one child refers to
  // the TNode class by the long form and takes 0x8001.
  const DWORD kPoints = 0x7FFD;
  Bytes good;
  good.w(kPoints);
  good.w(0xFFFF).w(3).w(6).raw("TPoint").w(0);
  // Each point holds its own position as x, so a lookup that is off by one shows up in the value.
  for (DWORD i = 1; i < kPoints; ++i) good.w(0x8001).w(WORD(i));
  good.w(0xFFFF).w(1).w(5).raw("TNode");
  // An empty name, no points, and one shared reference. 0x7FFE is the highest index the short form
  // can hold, since the WORD 0x7FFF announces the long form.
  good.b(0).w(0).w(1).w(0x7FFE);
  // One child whose class is named by the long form: 0x80007FFF is bit 31 for a class plus the
  // index 0x7FFF.
  good.w(1).w(0x7FFF).d(0x80007FFF);
  good.b(1).raw("c").w(0).w(0).w(0);
  std::string gb = good.str();
  static const mfc::CRuntimeClass *const points[] = {&archtest::kPointClass};
  static const mfc::CRuntimeClass *const nodes[] = {&archtest::kNodeClass};
  CArchive ar(gb.data(), gb.size(), archtest::Registry());
  std::vector<Point *> pts;
  // The points are owned here because the node only refers to one of them and its destructor
  // leaves the shared list alone.
  std::vector<std::unique_ptr<Point>> own;
  for (DWORD i = 0, c = ar.ReadCount(); i < c; ++i) {
    pts.push_back(static_cast<Point *>(ar.ReadObject(points).object));
    own.emplace_back(pts.back());
  }
  ASSERT_EQ(pts.size(), kPoints);
  EXPECT_EQ(pts[kPoints - 1]->x, kPoints - 1);
  auto r = ar.ReadObject(nodes);
  std::unique_ptr<Node> n(static_cast<Node *>(r.object));
  ASSERT_TRUE(ar.AtEnd());
  ASSERT_EQ(n->shared.size(), 1u);
  EXPECT_EQ(n->shared[0], pts[kPoints - 1]);
  ASSERT_EQ(n->children.size(), 1u);
  EXPECT_EQ(n->children[0]->name, "c");
  // The writer reproduces the bytes; an object back-reference past 0x7FFF takes the long form.
  std::string again = Store([&](CArchive &w) {
    w.WriteCount(kPoints);
    // The points go first and in the order they were read, so they get the same indexes again and
    // the node's shared entry becomes the same short reference.
    for (auto *p : pts) w.WriteObject(p, &archtest::kPointClass);
    w.WriteObject(n.get(), &archtest::kNodeClass);
    // The child was already written as part of n, so only a reference comes out. Its index 0x8001
    // as a bare WORD would mean class 1, hence 0x7FFF and a DWORD with bit 31 clear.
    w.WriteObject(n->children[0], &archtest::kNodeClass);
  });
  EXPECT_EQ(again, gb + Bytes().w(0x7FFF).d(0x8001).str());
  CArchive ar2(again.data(), again.size(), archtest::Registry());
  std::vector<std::unique_ptr<Point>> own2;
  for (DWORD i = 0, c = ar2.ReadCount(); i < c; ++i)
    own2.emplace_back(static_cast<Point *>(ar2.ReadObject(points).object));
  std::unique_ptr<Node> n2(static_cast<Node *>(ar2.ReadObject(nodes).object));
  // The last argument permits a back-reference. The result is the child that n2 already owns, so
  // it must not be deleted here.
  auto back = ar2.ReadObject(nodes, false, true);
  EXPECT_FALSE(back.isNew);
  EXPECT_EQ(back.object, n2->children[0]);
  EXPECT_TRUE(ar2.AtEnd());
  // The long form of an object index read where a class is expected is refused.
  std::string cls = Bytes().w(0xFFFF).w(1).w(5).raw("TNode").w(0x7FFF).d(1).str();
  // The first ReadClass enters TNode as index 1. The DWORD 1 that follows has bit 31 clear, so it
  // names an object and not a class.
  EXPECT_EQ(LoadError(cls,
                      [](CArchive &a) {
                        a.ReadClass(&archtest::kNodeClass);
                        a.ReadClass(&archtest::kNodeClass);
                      }),
            ArchiveError::BadIndex);
}

TEST(Archive, MalformedObjectsAreRefused) {
  static const mfc::CRuntimeClass *const nodes[] = {&archtest::kNodeClass};
  // Deletes the node in case a read succeeds against expectation. LoadError then reports the
  // missing error.
  auto readNode = [](CArchive &ar) {
    auto r = ar.ReadObject(nodes);
    delete static_cast<Node *>(r.object);
  };
  std::string golden = NodeGolden();
  // Offsets into the golden: 13 the point count, 15 the first point, 29 the second point,
  // 33 the shared count, 35 the shared reference.
  struct Case {
    // Several cases keep the golden record up to a field and replace the rest. Cutting at 29 and
    // adding 4 makes the second owned point a reference to the first; if that were accepted, the
    // node would delete the same point twice. Cutting at 33 allows references, but index 2 is the
    // node still being read and index 3 is a class, which give different errors.
    const char *what;
    std::string bytes;
    ArchiveError want;
  } cases[] = {
      {"null where an object is required", Bytes().w(0).str(), ArchiveError::NullObject},
      {"unknown class", Bytes().w(0xFFFF).w(1).w(4).raw("TBox").str(), ArchiveError::UnknownClass},
      {"wrong class", Bytes().w(0xFFFF).w(3).w(6).raw("TPoint").w(1).str(),
       ArchiveError::WrongClass},
      {"class name of 64", Bytes().w(0xFFFF).w(1).w(64).raw(std::string(64, 'T')).str(),
       ArchiveError::ClassName},
      {"empty class name", Bytes().w(0xFFFF).w(1).w(0).str(), ArchiveError::ClassName},
      {"class index beyond the table", Bytes().w(0x8005).str(), ArchiveError::BadIndex},
      {"object index beyond the table", Bytes().w(3).str(), ArchiveError::BadIndex},
      {"long class index beyond the table", Bytes().w(0x7FFF).d(0x80000009).str(),
       ArchiveError::BadIndex},
      {"back-reference in an owning list", golden.substr(0, 29) + Bytes().w(4).str(),
       ArchiveError::BadReference},
      {"a class index as an object", golden.substr(0, 15) + Bytes().w(1).w(0).str(),
       ArchiveError::BadIndex},
      {"a point list naming the node's class", golden.substr(0, 13) + Bytes().w(1).w(0x8001).str(),
       ArchiveError::WrongClass},
      {"shared reference to the unfinished node", golden.substr(0, 33) + Bytes().w(1).w(2).str(),
       ArchiveError::BadReference},
      {"shared reference to a class", golden.substr(0, 33) + Bytes().w(1).w(3).str(),
       ArchiveError::BadIndex},
      {"huge point count", golden.substr(0, 13) + Bytes().w(0xFFFF).d(0x40000000).str(),
       ArchiveError::TooLarge},
  };
  for (const auto &c : cases) EXPECT_EQ(LoadError(c.bytes, readNode), c.want) << c.what;
  // Truncation at every byte of a good record is refused without a leak or a crash.
  for (size_t n = 0; n < golden.size(); ++n) {
    ArchiveError e = LoadError(golden.substr(0, n), readNode);
    // The error depends on where the cut falls. Inside a field the data simply ends, but after a
    // count the reader can already tell that the elements do not fit in what is left.
    EXPECT_TRUE(e == ArchiveError::EndOfFile || e == ArchiveError::TooLarge) << n;
  }
}

TEST(Archive, NestingDeeperThanTheLimitIsRefused) {
  // Builds a chain in which each node but the last has one child. The class is introduced once and
  // named as 0x8001 afterwards. The child list is the last part of a node, so each child's bytes
  // can simply follow its parent's count.
  auto nested = [](int levels) {
    Bytes b;
    b.w(0xFFFF).w(1).w(5).raw("TNode");
    for (int i = 0; i < levels; ++i) {
      if (i > 0) b.w(0x8001);
      b.b(0).w(0).w(0).w(i + 1 < levels ? 1 : 0);
    }
    return b.str();
  };
  static const mfc::CRuntimeClass *const nodes[] = {&archtest::kNodeClass};
  std::string ok = nested(CArchive::kDefaultMaxDepth);
  {
    CArchive ar(ok.data(), ok.size(), archtest::Registry());
    std::unique_ptr<Node> n(static_cast<Node *>(ar.ReadObject(nodes).object));
    int depth = 0;
    // Follows the first child down and counts the nodes, the outermost included, so the limit
    // itself is a permitted depth.
    for (Node *p = n.get(); p; p = p->children.empty() ? nullptr : p->children[0]) ++depth;
    EXPECT_EQ(depth, CArchive::kDefaultMaxDepth);
    EXPECT_TRUE(ar.AtEnd());
  }
  std::string deep = nested(CArchive::kDefaultMaxDepth + 1);
  // One level more is refused. Each level is another SerializeNode call inside the previous one,
  // so without a limit the input would decide how much stack is used.
  EXPECT_EQ(
      LoadError(deep,
                [](CArchive &ar) { delete static_cast<Node *>(ar.ReadObject(nodes).object); }),
      ArchiveError::TooDeep);
}

TEST(Archive, StandAloneClassAcceptsOnlyTheExpectedClassAndAnySchema) {
  // The schema 77 differs from the 1 in kNodeClass, so the value returned must come from the data.
  std::string b = Bytes().w(0xFFFF).w(77).w(5).raw("TNode").w(0x8001).str();
  CArchive ar(b.data(), b.size(), archtest::Registry());
  EXPECT_EQ(ar.ReadClass(&archtest::kNodeClass), 77);  // another schema is accepted
  // This read meets only the short form 0x8001, which carries no schema; the 77 is remembered from
  // the first.
  EXPECT_EQ(ar.ReadClass(&archtest::kNodeClass), 77);
  EXPECT_EQ(LoadError(b, [](CArchive &a) { a.ReadClass(&archtest::kPointClass); }),
            ArchiveError::WrongClass);
  // A zero WORD is the null object, which is no class, so it counts as a bad index here.
  EXPECT_EQ(LoadError(Bytes().w(0).str(), [](CArchive &a) { a.ReadClass(&archtest::kPointClass); }),
            ArchiveError::BadIndex);
  // The writer stores the schema of the class itself, 1, and uses the short form the second time.
  EXPECT_EQ(Store([](CArchive &w) {
              w.WriteClass(&archtest::kNodeClass);
              w.WriteClass(&archtest::kNodeClass);
            }),
            Bytes().w(0xFFFF).w(1).w(5).raw("TNode").w(0x8001).str());
}

TEST(ArchiveFileSink, CommitReplacesAndAbandonKeepsTheOldFile) {
  testenv::TempDir dir;
  std::string path = dir.file("a.bin");
  testenv::WriteFile(path, "old");
  // A new file gets 0644 under the common mask 022, so finding 0640 later shows that the old
  // file's mode was carried over.
  chmod(path.c_str(), 0640);
  {
    // The block matters: the sink is abandoned in its destructor, so the old content can only be
    // checked after the block ends.
    mfc::CFileSink sink(path);
    ASSERT_TRUE(sink.ok());
    CArchive ar(sink);
    ar.WriteString("new");
    // no commit: abandoned
  }
  EXPECT_EQ(testenv::ReadFile(path), "old");
  {
    mfc::CFileSink sink(path);
    CArchive ar(sink);
    ar.WriteString("new");
    ASSERT_TRUE(sink.Commit());
  }
  EXPECT_EQ(testenv::ReadFile(path), Bytes().b(3).raw("new").str());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);  // no temporary file left behind
  // A folder that does not exist: the sink reports it, Commit fails.
  mfc::CFileSink bad(dir.file("no/such/dir/x.bin"));
  // A sink that cannot open its file does not throw. The failure is kept until ok or Commit is
  // asked.
  EXPECT_FALSE(bad.ok());
  std::string err;
  EXPECT_FALSE(bad.Commit(&err));
  EXPECT_FALSE(err.empty());
}

}  // namespace

namespace {

// Saving through a symbolic link replaces the file the link names and keeps the link, as
// writing the file in place would.
TEST(ArchiveFileSink, CommitThroughALinkReplacesTheLinkedFile) {
  testenv::TempDir dir;
  std::filesystem::create_directories(dir.file("real"));
  std::string target = dir.file("real/a.bin");
  std::string link = dir.file("a.bin");
  testenv::WriteFile(target, "old");
  chmod(target.c_str(), 0640);
  // The link holds a relative path, which counts from the folder of the link and not from the
  // current directory of the process.
  ASSERT_EQ(symlink("real/a.bin", link.c_str()), 0);
  {
    mfc::CFileSink sink(link);
    CArchive ar(sink);
    ar.WriteString("new");
    ASSERT_TRUE(sink.Commit());
  }
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testenv::ReadFile(target), Bytes().b(3).raw("new").str());
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(dir.file("real"))) (void)e, ++files;
  EXPECT_EQ(files, 1);  // no temporary file left beside the target
}

}  // namespace
