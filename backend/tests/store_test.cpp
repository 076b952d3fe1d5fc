#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "limits.hpp"
#include "platform/platform.hpp"
#include "store.hpp"

using namespace tovu;
namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovu-store-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = Store{dir};
  }
  void TearDown() override {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::remove_all(dir);
  }
  void put(const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string get(const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir;
  Store store;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(StoreTest, GuestFileBytesAndPermissions) {
  ASSERT_TRUE(store.save_guest({"dev-1", "uuid-\xEA\xB0\x80"}).has_value());
  EXPECT_EQ(get("guest.json"), "{\n  \"device_id\": \"dev-1\",\n  \"vpn_uuid\": \"uuid-\xEA\xB0\x80\"\n}");
  EXPECT_EQ(mode_of(dir / "guest.json"), 0600u);
  EXPECT_EQ(store.load_guest(), (GuestCreds{"dev-1", "uuid-\xEA\xB0\x80"}));
}

TEST_F(StoreTest, GuestReadingRules) {
  const struct {
    std::string text;
    std::optional<GuestCreds> expected;
  } cases[] = {
      {"{}", GuestCreds{}},
      {R"({"device_id":"d","vpn_uuid":""})", GuestCreds{"d", ""}},
      {R"({"device_id":null,"vpn_uuid":"u","third":[1]})", GuestCreds{std::nullopt, "u"}},
      {R"({"device_id":"d","vpn_uuid":"u"} trailing)", std::nullopt},
      {"\xEF\xBB\xBF{\"vpn_uuid\":\"u\"}", std::nullopt},
      {R"({"vpn_uuid":"u","vpn_uuid":"v"})", std::nullopt},
      {R"({"vpn_uuid":5})", std::nullopt},
      {R"(["u"])", std::nullopt},
      {"{\"vpn_uuid\":\"\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    put("guest.json", c.text);
    EXPECT_EQ(store.load_guest(), c.expected) << c.text;
  }
  fs::remove(dir / "guest.json");
  EXPECT_EQ(store.load_guest(), std::nullopt);
}

TEST_F(StoreTest, ServersCacheBytesAndReading) {
  std::vector<Server> servers{
      Server{"a", "A \"quoted\"", "192.0.2.1", 443, 150, false, "JP",
             VlessCredentials{"u", "f", "s", "k", "", "chrome"}},
      Server{"b", "B", "h", 8443, 0, true, "", std::nullopt},
  };
  ASSERT_TRUE(store.save_servers_cache(servers).has_value());
  EXPECT_EQ(get("servers_cache.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n    \"name\": \"A \\\"quoted\\\"\",\n    \"host\": \"192.0.2.1\",\n"
            "    \"port\": 443,\n    \"load_percent\": 150,\n    \"is_free\": false,\n"
            "    \"country_code\": \"JP\",\n"
            "    \"credentials\": {\n      \"uuid\": \"u\",\n      \"flow\": \"f\",\n      \"sni\": \"s\",\n"
            "      \"public_key\": \"k\",\n      \"short_id\": \"\",\n      \"fingerprint\": \"chrome\"\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b\",\n    \"name\": \"B\",\n    \"host\": \"h\",\n    \"port\": 8443,\n"
            "    \"load_percent\": 0,\n    \"is_free\": true,\n    \"country_code\": \"\",\n"
            "    \"credentials\": null\n"
            "  }\n"
            "]");
  EXPECT_EQ(store.load_servers_cache(), servers);  // a load above 100 is kept as read

  put("servers_cache.json", "[]");
  EXPECT_EQ(store.load_servers_cache(), std::vector<Server>{});
  put("servers_cache.json", R"({"servers":[]})");
  EXPECT_EQ(store.load_servers_cache(), std::nullopt);
  put("servers_cache.json", R"([{"id":"a","name":"A","host":"h","port":1},{"id":"b"}])");
  EXPECT_EQ(store.load_servers_cache(), std::nullopt);
}

// A store file is read whole only when it is a regular file within its limit; anything else
// reads as nothing stored, and promptly: a FIFO does not block, a huge file is not read.
TEST_F(StoreTest, FilesOverTheLimitOrNotRegularReadAsNothing) {
  using namespace std::chrono_literals;
  const std::string guest = R"({"device_id":"d","vpn_uuid":"u"})";
  const std::string cache = R"([{"id":"a","name":"A","host":"h","port":1}])";
  const auto padded = [](std::string text, std::size_t size) {
    return text + std::string(size - text.size(), ' ');
  };
  enum class Kind { Bytes, Directory, Fifo, Sparse };
  struct Case {
    const char* name;
    const char* file;
    Kind kind;
    std::string bytes;  // the content, or the start of a sparse file
    bool readable;
  };
  const Case cases[] = {
      {"guest at the limit", "guest.json", Kind::Bytes, padded(guest, MAX_GUEST_FILE), true},
      {"guest one byte over", "guest.json", Kind::Bytes, padded(guest, MAX_GUEST_FILE + 1), false},
      {"guest a directory", "guest.json", Kind::Directory, "", false},
      {"guest a FIFO", "guest.json", Kind::Fifo, "", false},
      {"guest 1 GiB sparse", "guest.json", Kind::Sparse, guest, false},
      {"cache at the limit", "servers_cache.json", Kind::Bytes, padded(cache, MAX_SERVERS_CACHE_FILE), true},
      {"cache one byte over", "servers_cache.json", Kind::Bytes, padded(cache, MAX_SERVERS_CACHE_FILE + 1),
       false},
      {"cache a directory", "servers_cache.json", Kind::Directory, "", false},
      {"cache a FIFO", "servers_cache.json", Kind::Fifo, "", false},
      {"cache 1 GiB sparse", "servers_cache.json", Kind::Sparse, cache, false},
  };
  ASSERT_EQ(MAX_GUEST_FILE, 1024u * 1024);
  ASSERT_EQ(MAX_SERVERS_CACHE_FILE, 24u * 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.file;
    fs::remove_all(path);
    std::optional<tovu::testing::IdleFifo> fifo;
    switch (c.kind) {
      case Kind::Bytes:
        put(c.file, c.bytes);
        break;
      case Kind::Directory:
        fs::create_directory(path);
        break;
      case Kind::Fifo:
        fifo.emplace(path);
        break;
      case Kind::Sparse:
        tovu::testing::make_sparse_file(path, c.bytes, off_t{1} << 30);
        break;
    }
    const bool is_guest = std::string(c.file) == "guest.json";
    auto pending = std::async(std::launch::async, [&] {
      return is_guest ? store.load_guest().has_value() : store.load_servers_cache().has_value();
    });
    // A refusal must come at once, however large or odd the file; a file at the limit is read
    // and parsed whole, which a sanitizer build takes seconds for.
    const auto bound = c.readable ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(3000);
    EXPECT_TRUE(tovu::testing::ready_within(pending, bound, [&] {
      if (fifo) fifo->release();
    })) << "answered promptly";
    EXPECT_EQ(pending.get(), c.readable);
    fs::remove_all(path);
  }
}

TEST_F(StoreTest, FailedWriteLeavesThePreviousFile) {
  ASSERT_TRUE(store.save_guest({"dev-1", "uuid-1"}).has_value());
  const std::string before = get("guest.json");
  // A file-size limit makes the write fail half-way, for root as well.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit tiny = old;
  tiny.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto result = store.save_guest({"a-much-longer-device-id", "a-much-longer-uuid"});
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(get("guest.json"), before);
  for (const auto& entry : fs::directory_iterator(dir))  // no temporary file left behind
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(StoreCreate, UsesXdgDataHomeAndIsOwnerOnly) {
  fs::path base = fs::temp_directory_path() / ("tovu-xdg-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (base / "nested").c_str(), 1);
  Store s = Store::create();
  EXPECT_EQ(s.dir, base / "nested" / "rav.uzovuda.dazirez");
  EXPECT_TRUE(fs::is_directory(s.dir));
  EXPECT_EQ(mode_of(s.dir), 0700u);

  ::setenv("XDG_DATA_HOME", "", 1);
  const char* home = std::getenv("HOME");
  if (home && *home) {
    // Only the path choice is checked here; the directory may already exist.
    EXPECT_EQ(Store::create().dir, fs::path(home) / ".local/share/rav.uzovuda.dazirez");
  }
  if (old)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(base);
}

namespace {

// Sets (or with nullptr removes) an environment variable for the life of the object.
class EnvOverride {
public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path fresh_dir(const std::string& label) {
  auto p = fs::temp_directory_path() / ("tovu-private-" + std::to_string(::getpid()) + "-" + label);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

}  // namespace

TEST(PrivateDir, CreatedOwnerOnlyOrAnExistingOneAcceptedOnlyWhenNobodyElseCanReachIt) {
  const fs::path base = fresh_dir("cases");
  enum class Kind { Missing, Directory, Link, File };
  struct Case {
    const char* name;
    Kind kind;
    mode_t mode;  // of the directory, or of the link's target
    uid_t owner;  // of the directory
    bool accepted;
  };
  const uid_t me = ::geteuid();
  std::vector<Case> cases = {
      {"missing: created", Kind::Missing, 0, me, true},
      {"ours, 0700", Kind::Directory, 0700, me, true},
      {"ours, 0777", Kind::Directory, 0777, me, false},
      {"ours, 0750", Kind::Directory, 0750, me, false},
      {"ours, 0701", Kind::Directory, 0701, me, false},
      {"a link to a private directory of ours", Kind::Link, 0700, me, false},
      {"a regular file", Kind::File, 0600, me, false},
  };
  // Only root can give a directory away.
  if (me == 0) cases.push_back({"another user's, 0700", Kind::Directory, 0700, 65534, false});

  // A restrictive umask must not leave the new directory unusable to its owner.
  const mode_t old_mask = ::umask(0277);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base / ("d" + std::to_string(i++));
    if (c.kind == Kind::Directory) {
      fs::create_directory(dir);
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    } else if (c.kind == Kind::Link) {
      const fs::path target = dir.string() + "-target";
      fs::create_directory(target);
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      fs::create_directory_symlink(target, dir);
    } else if (c.kind == Kind::File) {
      std::ofstream(dir) << "x";
    }
    struct stat before {};
    const bool existed = ::lstat(dir.c_str(), &before) == 0;

    auto made = platform::make_private_dir(dir);

    EXPECT_EQ(made.has_value(), c.accepted) << (made ? "" : made.error());
    if (c.accepted) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
      EXPECT_EQ(mode_of(dir), 0700u);
    } else {
      EXPECT_FALSE(made.error().empty());
      struct stat after {};
      ASSERT_EQ(::lstat(dir.c_str(), &after), 0);
      EXPECT_TRUE(existed);
      EXPECT_EQ(after.st_mode, before.st_mode) << "a refused path is left as it was";
    }
  }
  ::umask(old_mask);
  fs::remove_all(base);
}

// With neither XDG_DATA_HOME nor HOME the store lives in a private directory of the temporary
// directory; a planted one is refused and the store then reads nothing and writes nothing.
TEST(StoreCreate, FallbackIsPrivateToTheUser) {
  const fs::path tmp = fresh_dir("tmp");
  EnvOverride xdg("XDG_DATA_HOME", nullptr);
  EnvOverride home("HOME", nullptr);
  EnvOverride tmpdir("TMPDIR", tmp.c_str());
  const fs::path expected = tmp / ("TovuVPN-" + std::to_string(::geteuid()));

  Store s = Store::create();
  EXPECT_EQ(s.dir, expected);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(expected)));
  EXPECT_EQ(mode_of(expected), 0700u);
  ASSERT_TRUE(s.save_guest({"dev-1", "uuid-1"}).has_value());
  EXPECT_EQ(Store::create().load_guest(), (GuestCreds{"dev-1", "uuid-1"})) << "the same directory again";

  // Someone made it reachable: whatever lies there is not ours to trust.
  ::chmod(expected.c_str(), 0777);
  const std::string planted = R"({"device_id":"theirs","vpn_uuid":"theirs"})";
  std::ofstream(expected / "guest.json", std::ios::trunc) << planted;
  Store refused = Store::create();
  EXPECT_EQ(refused.load_guest(), std::nullopt);
  EXPECT_EQ(refused.load_servers_cache(), std::nullopt);
  auto saved = refused.save_guest({"dev-2", "uuid-2"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().empty());
  EXPECT_FALSE(refused.save_servers_cache({}).has_value());
  std::ifstream in(expected / "guest.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), planted);
  EXPECT_EQ(mode_of(expected), 0777u);

  // A link in its place is refused too.
  fs::remove_all(expected);
  fs::create_directory(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(tmp / "elsewhere", expected);
  Store linked = Store::create();
  EXPECT_FALSE(linked.save_guest({"dev-3", "uuid-3"}).has_value());
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "guest.json"));

  fs::remove_all(tmp);
}
