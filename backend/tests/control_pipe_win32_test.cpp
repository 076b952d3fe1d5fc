// The control pipe under Wine: its descriptor read back through the security API, answers and
// events over it, and a squatter's pipe in the way.
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control_pipe.hpp"
#include "message_pump_win32.hpp"
#include "window_process.hpp"

namespace {

using namespace tovu;
using namespace tovu::resident;
using tovu::testing::pump_until;

std::wstring test_pipe_name(const wchar_t* tag) {
  return L"\\\\.\\pipe\\tovu-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + tag;
}

std::unique_ptr<ControlServer> echo_server(const std::wstring& name) {
  main_thread::bind();
  auto server = ControlServer::listen(name, [](Call call, std::function<void(Outcome)> settle) {
    // Settled from another thread, as the backend's pool does.
    std::thread([call = std::move(call), settle = std::move(settle)] {
      settle(Json{{"echo", call.command}, {"args", call.args}});
    }).detach();
  });
  EXPECT_TRUE(server) << (server ? "" : server.error());
  return server ? std::move(*server) : nullptr;
}

TEST(ControlPipeWin32, DescriptorAdmitsOnlyTheUserAndOwnsItself) {
  const auto name = test_pipe_name(L"acl");
  auto server = echo_server(name);
  ASSERT_TRUE(server);
  auto pipe = connect_control(name, L"");
  ASSERT_TRUE(pipe) << pipe.error().text;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(*pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  auto self = process_user(::GetCurrentProcessId());
  ASSERT_TRUE(self) << self.error();
  const auto users = control_pipe_users();
  ASSERT_FALSE(users.empty());
  // Not the administrators' group an elevated token would give it.
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(::EqualSid(owner, self->data()));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits entries";
  ASSERT_NE(dacl, nullptr) << "a null DACL admits everyone";
  EXPECT_EQ(dacl->AceCount, users.size());
  bool self_admitted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    bool known = false;
    for (const auto& u : users)
      known = known || ::EqualSid(sid, const_cast<BYTE*>(u.data()));
    EXPECT_TRUE(known) << "entry " << i << " admits someone else";
    EXPECT_EQ(ace->Mask & ~(FILE_GENERIC_READ | FILE_GENERIC_WRITE), 0u) << "entry " << i;
    self_admitted = self_admitted || ::EqualSid(sid, self->data());
  }
  EXPECT_TRUE(self_admitted);
  ::LocalFree(descriptor);
  ::CloseHandle(*pipe);
}

TEST(ControlPipeWin32, ClientsGetTheirAnswersAndEveryEvent) {
  const auto name = test_pipe_name(L"calls");
  auto server = echo_server(name);
  ASSERT_TRUE(server);
  // Two clients at once, each reading on its own thread while this one turns the loop.
  std::atomic<int> finished{0};
  std::string results[2];
  std::thread clients[2];
  std::atomic<int> ready{0};
  for (int i = 0; i < 2; ++i) {
    clients[i] = std::thread([&, i] {
      auto pipe = connect_control(name, L"");
      if (!pipe) {
        results[i] = "connect: " + pipe.error().text;
        ++finished;
        return;
      }
      PipeLines lines(*pipe);
      bool timed_out = false;
      lines.send_line(call_line(i + 1, "status", Json{{"n", i}}));
      auto answer = lines.read_line(30000, timed_out);
      results[i] = answer.value_or(timed_out ? "timed out" : "closed");
      // Not a call: the answer says so, and the link stays.
      lines.send_line("not json");
      results[i] += "\n" + lines.read_line(30000, timed_out).value_or("none");
      ++ready;
      results[i] += "\n" + lines.read_line(30000, timed_out).value_or("no event");
      ++finished;
    });
  }
  // Whatever happens, the threads end (their reads are bounded) and are joined.
  EXPECT_TRUE(pump_until([&] { return ready + finished == 2; }));
  server->broadcast("vpn://state", Json{{"state", "connecting"}}, 7);
  EXPECT_TRUE(pump_until([&] { return finished == 2; }));
  for (auto& t : clients)
    t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto lines = results[i];
    auto first = Json::parse(lines.substr(0, lines.find('\n')), nullptr, false);
    EXPECT_EQ(first["id"], i + 1) << lines;
    EXPECT_EQ(first["ok"]["echo"], "status") << lines;
    EXPECT_EQ(first["ok"]["args"]["n"], i) << lines;
    EXPECT_NE(lines.find(R"({"id":null,"err":)"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"("event":"vpn://state")"), std::string::npos) << lines;
    EXPECT_NE(lines.find("connecting"), std::string::npos) << lines;
  }
}

TEST(ControlPipeWin32, SquattersAreRefused) {
  const auto name = test_pipe_name(L"squat");
  // Theirs first: the client does not start its pipe behind theirs, and the command line, which
  // asks for the client's own program, does not talk to it. (On Windows a first instance beside
  // ours fails too, by FILE_FLAG_FIRST_PIPE_INSTANCE; Wine 8 does not enforce that flag.)
  HANDLE squat = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squat, INVALID_HANDLE_VALUE);
  main_thread::bind();
  auto server =
      ControlServer::listen(name, [](Call, std::function<void(Outcome)> settle) { settle(Json()); });
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("exists already"), std::string::npos) << server.error();
  auto pipe = connect_control(name, L"C:\\windows\\system32\\notepad.exe");
  ASSERT_FALSE(pipe);
  EXPECT_FALSE(pipe.error().no_client);
  EXPECT_NE(pipe.error().text.find("not by the client"), std::string::npos) << pipe.error().text;
  ::CloseHandle(squat);
  // Nothing there at all: no client runs.
  auto none = connect_control(name, L"");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_client);
}

}  // namespace
