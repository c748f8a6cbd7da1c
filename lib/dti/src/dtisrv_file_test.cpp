/*
 * Exercises the whole-file helpers and the target type names on real files. Tests name files by
 * card path, and plat::card_path maps these to the host files, both in the helpers here and in the
 * functions under test. Files are prepared and inspected with standard streams, so writing and
 * reading are each checked independently before the round trip joins them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dti/dtisrv_dump.h"
#include "dti_test_util.h"
#include "platform/paths.h"

namespace {

using dtitest::LogCapture;

class DtiFileTest : public dtitest::CardRootTest {
 protected:
  // Gives nullopt when the file cannot be opened, which keeps a missing file distinct from an
  // empty one.
  static std::optional<std::string> contents(const std::string& card_path) {
    std::ifstream in(plat::card_path(card_path), std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    // The stream buffer iterators copy raw bytes, including whitespace and zeros; the empty braces
    // make the end iterator.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const std::string& card_path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the caller goes on.
    std::ofstream(plat::card_path(card_path), std::ios::binary) << text;
  }
};

TEST_F(DtiFileTest, WriteKeepsOrReplacesAnExistingFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    int overwrite;
    std::string after;
  };
  // The old text is 20 characters and the new one 8, so replacing without truncation would leave
  // "new dataents, longer".
  const Case cases[] = {
      {"new file, keep mode", std::nullopt, 0, "new data"},
      {"new file, replace mode", std::nullopt, 1, "new data"},
      {"existing file kept", std::string("old contents, longer"), 0, "old contents, longer"},
      {"existing file replaced", std::string("old contents, longer"), 1, "new data"},
  };
  const std::string data = "new data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path, so the previous file must go first. The result is ignored since
    // there may be none.
    std::remove(plat::card_path("/tmp/dticfg.dmp").c_str());
    if (c.before) {
      put("/tmp/dticfg.dmp", *c.before);
    }
    LogCapture log;
    dtisrv_writefile(c.overwrite, "/tmp/dticfg.dmp", data.data(), data.size());
    EXPECT_EQ(contents("/tmp/dticfg.dmp"), c.after);
    // Keeping an existing file is a normal outcome in keep mode and must not be logged.
    EXPECT_TRUE(log.texts().empty());
  }
}

TEST_F(DtiFileTest, WriteThatCannotOpenOnlyLogs) {
  LogCapture log;
  const char data[] = "x";
  // The open creates a file but not its parent folder, so it fails. The message carries the card
  // path as passed, not the mapped one.
  dtisrv_writefile(1, "/tmp/nofolder/dticfg.dmp", data, 1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error, cannot open file /tmp/nofolder/dticfg.dmp"});
  EXPECT_EQ(log.priorities(), std::vector<int>{LOG_DEBUG});
}

// A link planted at the dump's name in the shared folder is not written through.
TEST_F(DtiFileTest, WriteDoesNotFollowALinkAtThePath) {
  put("/tmp/victim", "precious");
  ASSERT_EQ(::symlink(plat::card_path("/tmp/victim").c_str(), plat::card_path("/tmp/dticfg.dmp").c_str()), 0);
  const std::string data = "dump";
  // The two modes refuse the link differently: with 0 the exclusive create finds the name taken,
  // with 1 O_NOFOLLOW rejects the link.
  for (int overwrite : {0, 1}) {
    dtisrv_writefile(overwrite, "/tmp/dticfg.dmp", data.data(), data.size());
    EXPECT_EQ(contents("/tmp/victim"), "precious");
  }
}

TEST_F(DtiFileTest, ReadGivesSizeAndBuffer) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no such file
    bool folder;
    std::size_t size;
    bool buffer;
  };
  const std::string big(5000, 'z');
  // An empty file gives size 0 with a buffer, while a missing file or a folder gives size 0 with
  // null, so the pointer is what tells them apart. The explicit length 7 keeps the zero byte
  // inside the text.
  const Case cases[] = {
      {"missing", std::nullopt, false, 0, false},
      {"empty", std::string(), false, 0, true},
      {"small", std::string("abc\0def", 7), false, 7, true},
      {"larger", big, false, big.size(), true},
      {"a folder", std::nullopt, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/tmp/in_") + std::to_string(&c - cases);
    if (c.file) {
      put(path, *c.file);
    }
    if (c.folder) {
      ASSERT_TRUE(plat::make_dirs(plat::card_path(path)));
    }
    // Starts non-null so that the failing cases prove the function itself sets the pointer to
    // null.
    void* raw = reinterpret_cast<void*>(1);
    const std::size_t n = dtisrv_readfile(path.c_str(), &raw);
    // The buffer comes from malloc and belongs to the caller, even at size 0, so it is released
    // with free.
    std::unique_ptr<void, decltype(&std::free)> owned(raw, &std::free);
    EXPECT_EQ(n, c.size);
    EXPECT_EQ(raw != nullptr, c.buffer);
    if (c.file && raw != nullptr) {
      EXPECT_EQ(std::string(static_cast<const char*>(raw), n), *c.file);
    }
  }
}

TEST_F(DtiFileTest, WrittenFileReadsBack) {
  // The pattern repeats every 256 bytes and so includes zeros and newlines, which a text-based
  // copy could damage.
  std::vector<std::uint8_t> image(DTI_CFG_IMAGE_SIZE);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(i);
  }
  dtisrv_writefile(1, "/tmp/dticfg.dmp", image.data(), image.size());
  void* raw = nullptr;
  ASSERT_EQ(dtisrv_readfile("/tmp/dticfg.dmp", &raw), image.size());
  std::unique_ptr<void, decltype(&std::free)> owned(raw, &std::free);
  const auto* p = static_cast<const std::uint8_t*>(raw);
  EXPECT_EQ(std::vector<std::uint8_t>(p, p + image.size()), image);
}

TEST(DtiTargetType, Names) {
  // Besides the three known codes, tries the values just outside them, 3 and -1, which take the
  // default branch.
  const std::pair<int, std::string> cases[] = {{0, "imc"}, {1, "ioc"}, {2, "exp"}, {3, "unknown"}, {-1, "unknown"}};
  for (const auto& [target, name] : cases) {
    EXPECT_EQ(dtisrv_get_targettype_str(target), name) << target;
  }
}

}  // namespace
