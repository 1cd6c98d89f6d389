#include <gtest/gtest.h>

#include <sys/stat.h>

#include "instance.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::write_file;

namespace {

EnvLookup runtime_env(const std::filesystem::path& dir) {
  return [dir](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return dir.string();
    return std::nullopt;
  };
}

}  // namespace

TEST(Instance, SocketLivesInAPrivateRuntimeDirectory) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  auto path = instance_socket_path(runtime_env(dir.path()));
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir.path() / "com.parloo.app.sock");

  // A runtime directory others can enter is not used.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  auto fallback = instance_socket_path(runtime_env(dir.path()));
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->parent_path(), std::filesystem::path("/tmp") / ("parloo-" + std::to_string(::getuid())));
  EXPECT_EQ(file_mode(fallback->parent_path()), 0700u);
}

TEST(Instance, FirstClaimServesLaterClaimsFindIt) {
  TempDir dir;
  auto socket = dir.path() / "com.parloo.app.sock";
  EXPECT_FALSE(send_to_instance(socket, "{\"ping\":true}"));

  // A file left over from an ended run does not stop the claim.
  write_file(socket, "stale");
  auto first = InstanceServer::claim(socket);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ(file_mode(socket) & 077, 0u);
  (*first)->serve([](const std::string& request) { return "{\"ok\":" + request + "}"; });

  auto reply = send_to_instance(socket, "{\"show\":true}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"ok\":{\"show\":true}}");

  auto second = InstanceServer::claim(socket);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);

  // Gone with its owner: the next claim takes over.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto third = InstanceServer::claim(socket);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
}
