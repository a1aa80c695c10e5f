// The server's end on SIGTERM: what it started ends with it, replies in flight are finished,
// and the exit status is 0.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "harness.h"
#include "test_support/process_mark.h"

namespace e2e {
namespace {

TEST(Shutdown, SigtermEndsEverythingTheServerStarted) {
  TempDir t;
  test_support::ProcessMark mark;
  MakeAppFolder(t / "app");
  // A script whose own path carries the mark, and which starts a process carrying it too.
  WriteScript(t / ("app/cgi-bin/wait" + mark.text() + ".sh"),
              "echo 'Content-Type: text/plain'\necho\necho started\nsleep 3600." + mark.text() +
                  "\ntrue\n");
  Process server(ProcessOptions{
      .args = {"-no-browser", "-port", "0", "-dir", t / "app"},
      .env = {{"XDG_CONFIG_HOME", t / "xdg"}, {"HOME", t / "home"}, {"DISPLAY", std::nullopt}},
      .cwd = t.path(),
  });
  auto banner = server.WaitForBanner();
  ASSERT_TRUE(banner);
  auto post = [&](std::string_view path, std::string_view body) {
    return BuildRequest("POST", path, banner->port,
                        {{"X-QuoVenk-Token", banner->token}, {"Content-Type", "application/json"}},
                        body);
  };
  const std::string command = R"({"command":")" + mark.Tree() + R"("})";
  Connection exec(banner->port), stream(banner->port), shell(banner->port), cgi(banner->port),
      watch(banner->port);
  ASSERT_TRUE(watch.Send(BuildRequest("GET", "/api/fs/watch?path=.", banner->port,
                                      {{"X-QuoVenk-Token", banner->token}})));
  ASSERT_TRUE(watch.ReadUntil("watching"));
  ASSERT_TRUE(exec.Send(post("/api/exec", command)));
  ASSERT_TRUE(stream.Send(post("/api/exec/stream", command)));
  ASSERT_TRUE(shell.Send(post("/cgi-bin/shell.py", command)));
  ASSERT_TRUE(cgi.Send(post("/cgi-bin/wait" + mark.text() + ".sh", "")));
  // A session, and a page reading its output.
  auto started = RoundTrip(banner->port, post("/api/proc", command));
  ASSERT_TRUE(started && started->status == 201) << (started ? started->body : "no reply");
  const std::string id = started->body.substr(started->body.find(R"("id":")") + 6, 32);
  Connection session(banner->port);
  ASSERT_TRUE(session.Send(BuildRequest("GET", "/api/proc/" + id + "/output", banner->port,
                                        {{"X-QuoVenk-Token", banner->token}})));
  ASSERT_TRUE(session.ReadUntil("started"));
  // Three processes for each command tree, two for the script.
  ASSERT_TRUE(WaitFor([&] { return mark.Live().size() >= 14; })) << mark.Live().size() << "\n"
                                                                 << server.Stderr();

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.WaitExit(), 0) << server.Stderr();
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
  // The replies in flight were ended, the stream with its closing chunk.
  auto execReply = exec.ReadResponse();
  ASSERT_TRUE(execReply);
  EXPECT_EQ(execReply->status, 200);
  EXPECT_NE(execReply->body.find(R"("exitCode":-1)"), std::string::npos) << execReply->body;
  auto streamReply = stream.ReadResponse();
  ASSERT_TRUE(streamReply);
  EXPECT_NE(streamReply->body.find("exitCode"), std::string::npos) << streamReply->body;
  EXPECT_TRUE(shell.ReadResponse());
  // The session's reader learns how it ended, and its stream closes.
  auto sessionReply = session.ReadResponse();
  ASSERT_TRUE(sessionReply);
  EXPECT_NE(sessionReply->body.find(R"({"exitCode":-1,"signal":"KILL",)"), std::string::npos)
      << sessionReply->body;
  // A watch never ends by itself; the server's end closes it with its last chunk.
  EXPECT_TRUE(watch.ReadUntil("\r\n0\r\n\r\n"));
}

TEST(Shutdown, SigtermEndsTheJobsOfATerminalShell) {
  TempDir t;
  test_support::ProcessMark mark;
  MakeAppFolder(t / "app");
  Process server(ProcessOptions{
      .args = {"-no-browser", "-port", "0", "-dir", t / "app"},
      .env = {{"XDG_CONFIG_HOME", t / "xdg"}, {"HOME", t / "home"}, {"DISPLAY", std::nullopt}},
      .cwd = t.path(),
  });
  auto banner = server.WaitForBanner();
  ASSERT_TRUE(banner);
  auto post = [&](std::string_view path, std::string_view body) {
    return RoundTrip(banner->port, BuildRequest("POST", path, banner->port,
                                                {{"X-QuoVenk-Token", banner->token}}, body));
  };
  auto started = post("/api/proc", R"({"command":"sh","shell":false,"pty":true})");
  ASSERT_TRUE(started && started->status == 201) << (started ? started->body : "no reply");
  const std::string id = started->body.substr(started->body.find(R"("id":")") + 6, 32);
  // A job control shell puts each job in a process group of its own, out of the shell's.
  auto typed = post("/api/proc/" + id + "/input",
                    "sleep 3600." + mark.text() + " & sleep 3601." + mark.text() + " &\n");
  ASSERT_TRUE(typed && typed->status == 200);
  ASSERT_TRUE(WaitFor([&] { return mark.Live().size() == 2; })) << mark.Live().size();

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.WaitExit(), 0) << server.Stderr();
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
}

}  // namespace
}  // namespace e2e
