// Real CGI programs from Debian, set up as their manuals describe, with at most a wrapper that
// sets their environment: git's HTTP backend (clone and push with the token as a Basic
// password), cgit, gitweb, php-cgi run from its shebang, a Python wsgiref application and
// CGI.pm. The repositories live outside the application folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A server for a fresh application folder, beside a folder of repositories.
struct Site {
  explicit Site(const TempDir& t) : t(t) {
    MakeAppFolder(t / "app");
    fs::create_directories(t / "repos");
    fs::create_directories(t / "home");
  }

  void Start() {
    server.emplace(ProcessOptions{
        .args = {"-no-browser", "-port", "0", "-dir", t / "app"},
        .env = {{"XDG_CONFIG_HOME", t / "xdg"}, {"HOME", t / "home"}},
        .cwd = t.path(),
    });
    banner = server->WaitForBanner();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(banner->port); }

  // A GET with the token header.
  std::optional<Response> Get(const std::string& target) const {
    return RoundTrip(banner->port, BuildRequest("GET", target, banner->port,
                                                {{"X-QuoVenk-Token", banner->token}}));
  }

  const TempDir& t;
  std::optional<Process> server;
  std::optional<Banner> banner;
};

// Runs a program to its end with a clean environment for git; its status and its output
// (standard error included).
struct Ran {
  int status;
  std::string output;
};
Ran run(const TempDir& t, std::vector<std::string> argv, const std::string& cwd = "") {
  std::string binary = argv.front();
  argv.erase(argv.begin());
  Process p(ProcessOptions{
      .binary = binary,
      .args = argv,
      .env = {{"HOME", t / "home"},
              {"XDG_CONFIG_HOME", t / "home"},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_TERMINAL_PROMPT", "0"},
              {"GIT_ASKPASS", std::nullopt},
              {"GIT_AUTHOR_NAME", "Tester"},
              {"GIT_AUTHOR_EMAIL", "tester@example.test"},
              {"GIT_COMMITTER_NAME", "Tester"},
              {"GIT_COMMITTER_EMAIL", "tester@example.test"}},
      .cwd = cwd,
      .combineOutput = true,
  });
  auto status = p.WaitExit(std::chrono::minutes(3));
  return {status.value_or(-1), p.Stdout()};
}

// A bare repository proj.git below `repos` with one commit holding README.
void seedRepository(const TempDir& t) {
  ASSERT_EQ(
      run(t, {"/usr/bin/git", "init", "-q", "--bare", "-b", "main", t / "repos/proj.git"}).status,
      0);
  ASSERT_EQ(run(t, {"/usr/bin/git", "init", "-q", "-b", "main", t / "seed"}).status, 0);
  WriteFile(t / "seed/README", "hello from proj\n");
  ASSERT_EQ(run(t, {"/usr/bin/git", "add", "README"}, t / "seed").status, 0);
  ASSERT_EQ(run(t, {"/usr/bin/git", "commit", "-q", "-m", "seed commit"}, t / "seed").status, 0);
  Ran pushed = run(t, {"/usr/bin/git", "push", "-q", t / "repos/proj.git", "main"}, t / "seed");
  ASSERT_EQ(pushed.status, 0) << pushed.output;
  WriteFile(t / "repos/proj.git/description", "the test project\n");
}

// `n` bytes that do not compress.
std::string noise(size_t n) {
  std::mt19937_64 random(34);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The links of a page (in either kind of quotes), "&amp;" decoded.
std::vector<std::string> links(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex kHref("href=(\"([^\"]*)\"|'([^']*)')");
  for (std::sregex_iterator it(html.begin(), html.end(), kHref), end; it != end; ++it) {
    std::string link = (*it)[2].matched ? (*it)[2] : (*it)[3];
    for (size_t at; (at = link.find("&amp;")) != std::string::npos;) link.replace(at, 5, "&");
    out.push_back(link);
  }
  return out;
}

// The first link that contains every one of `parts`, or "".
std::string linkWith(const std::string& html, std::initializer_list<std::string_view> parts) {
  for (const std::string& link : links(html)) {
    bool all = true;
    for (std::string_view p : parts) all = all && link.find(p) != std::string::npos;
    if (all) return link;
  }
  return "";
}

// git clone and push of a few MiB through git-http-backend, authenticated by the token as the
// password in the remote's URL: git sends it once the 401 has asked for Basic credentials.
TEST(CgiPrograms, GitClonesAndPushesThroughTheHttpBackend) {
  TempDir t;
  Site site(t);
  seedRepository(t);
  WriteScript(t / "app/cgi-bin/git.sh", "GIT_PROJECT_ROOT='" + (t / "repos") +
                                            "' GIT_HTTP_EXPORT_ALL=1 "
                                            "exec /usr/lib/git-core/git-http-backend\n");
  site.Start();
  ASSERT_TRUE(site.banner);
  std::string remote = "http://git:" + site.banner->token +
                       "@127.0.0.1:" + std::to_string(site.banner->port) +
                       "/cgi-bin/git.sh/proj.git";

  Ran cloned = run(t, {"/usr/bin/git", "clone", "-q", remote, t / "clone"});
  ASSERT_EQ(cloned.status, 0) << cloned.output << site.server->Stderr();
  EXPECT_EQ(ReadFile(t / "clone/README"), "hello from proj\n");

  const std::string big = noise(3 << 20);
  WriteFile(t / "clone/big.bin", big);
  ASSERT_EQ(run(t, {"/usr/bin/git", "add", "big.bin"}, t / "clone").status, 0);
  ASSERT_EQ(run(t, {"/usr/bin/git", "commit", "-q", "-m", "three MiB"}, t / "clone").status, 0);
  Ran pushed = run(t, {"/usr/bin/git", "push", "-q", "origin", "main"}, t / "clone");
  ASSERT_EQ(pushed.status, 0) << pushed.output << site.server->Stderr();

  Ran log = run(t, {"/usr/bin/git", "--git-dir", t / "repos/proj.git", "log", "--format=%s"});
  EXPECT_EQ(log.output, "three MiB\nseed commit\n");
  Ran again = run(t, {"/usr/bin/git", "clone", "-q", remote, t / "again"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(ReadFile(t / "again/big.bin") == big);

  // Without a password the 401 makes git ask for credentials (here nobody can answer).
  std::string bare = site.Base() + "/cgi-bin/git.sh/proj.git";
  Ran refused = run(t, {"/usr/bin/git", "ls-remote", bare});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("could not read Username"), std::string::npos) << refused.output;
}

// cgit lists the repositories its configuration names and shows a repository's page, found
// from PATH_INFO; its links lead on below the script's name.
TEST(CgiPrograms, CgitIndexAndRepositoryPage) {
  TempDir t;
  Site site(t);
  seedRepository(t);
  WriteFile(t / "cgitrc", "repo.url=proj\nrepo.path=" + (t / "repos/proj.git") +
                              "\nrepo.desc=the test project\n");
  WriteScript(t / "app/cgi-bin/cgit.sh",
              "CGIT_CONFIG='" + (t / "cgitrc") + "' exec /usr/lib/cgit/cgit.cgi\n");
  site.Start();
  ASSERT_TRUE(site.banner);

  auto index = site.Get("/cgi-bin/cgit.sh/");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200) << index->body;
  EXPECT_NE(index->body.find("the test project"), std::string::npos) << index->body;
  std::string repoLink = linkWith(index->body, {"/cgi-bin/cgit.sh/proj/"});
  ASSERT_FALSE(repoLink.empty()) << index->body;

  auto repo = site.Get(repoLink);
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->status, 200);
  EXPECT_NE(repo->body.find("seed commit"), std::string::npos) << repo->body;
  std::string treeLink = linkWith(repo->body, {"/cgi-bin/cgit.sh/proj/tree/"});
  ASSERT_FALSE(treeLink.empty()) << repo->body;
  auto tree = site.Get(treeLink);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->status, 200);
  EXPECT_NE(tree->body.find("README"), std::string::npos) << tree->body;
}

// gitweb's project list, summary, tree and blob pages, each reached by a link of the page
// before.
TEST(CgiPrograms, GitwebPagesAndTheirLinks) {
  TempDir t;
  Site site(t);
  seedRepository(t);
  WriteFile(t / "gitweb.conf", "our $projectroot = '" + (t / "repos") + "';\n");
  WriteScript(t / "app/cgi-bin/gitweb.sh",
              "GITWEB_CONFIG='" + (t / "gitweb.conf") + "' exec /usr/share/gitweb/gitweb.cgi\n");
  site.Start();
  ASSERT_TRUE(site.banner);

  auto list = site.Get("/cgi-bin/gitweb.sh");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  std::string summary = linkWith(list->body, {"/cgi-bin/gitweb.sh", "p=proj.git", "a=summary"});
  ASSERT_FALSE(summary.empty()) << list->body;

  auto summaryPage = site.Get(summary);
  ASSERT_TRUE(summaryPage);
  ASSERT_EQ(summaryPage->status, 200);
  EXPECT_NE(summaryPage->body.find("seed commit"), std::string::npos);
  std::string tree = linkWith(summaryPage->body, {"/cgi-bin/gitweb.sh", "a=tree"});
  ASSERT_FALSE(tree.empty()) << summaryPage->body;

  auto treePage = site.Get(tree);
  ASSERT_TRUE(treePage);
  ASSERT_EQ(treePage->status, 200);
  std::string blob = linkWith(treePage->body, {"/cgi-bin/gitweb.sh", "a=blob", "f=README"});
  ASSERT_FALSE(blob.empty()) << treePage->body;

  auto blobPage = site.Get(blob);
  ASSERT_TRUE(blobPage);
  EXPECT_EQ(blobPage->status, 200);
  EXPECT_NE(blobPage->body.find("hello&nbsp;from&nbsp;proj"), std::string::npos) << blobPage->body;
}

// php-cgi started from the script's own first line answers a form and a file upload.
TEST(CgiPrograms, PhpFromItsShebangTakesAFormAndAnUpload) {
  TempDir t;
  Site site(t);
  WriteFile(t / "app/cgi-bin/form.php",
            "#!/usr/bin/php-cgi\n"
            "<?php\n"
            "header('Content-Type: text/plain');\n"
            "echo 'name=', $_POST['name'] ?? '', \"\\n\";\n"
            "if (isset($_FILES['f'])) {\n"
            "  echo 'file=', $_FILES['f']['name'], ' ', $_FILES['f']['size'], ' ',\n"
            "       md5_file($_FILES['f']['tmp_name']), \"\\n\";\n"
            "}\n"
            "echo 'path=', $_SERVER['PATH_INFO'] ?? '', \"\\n\";\n",
            0755);
  site.Start();
  ASSERT_TRUE(site.banner);
  const int port = site.banner->port;
  const std::pair<std::string, std::string> token{"X-QuoVenk-Token", site.banner->token};

  auto form =
      RoundTrip(port, BuildRequest("POST", "/cgi-bin/form.php/x", port,
                                   {token, {"Content-Type", "application/x-www-form-urlencoded"}},
                                   "name=J%C3%BCrgen+X&other=1"));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200) << site.server->Stderr();
  EXPECT_EQ(form->body, "name=J\xC3\xBCrgen X\npath=/x\n");

  const std::string content = noise(100000);
  const std::string boundary = "----qvboundary34";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nup\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"data.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     content + "\r\n--" + boundary + "--\r\n";
  auto upload = RoundTrip(
      port,
      BuildRequest("POST", "/cgi-bin/form.php", port,
                   {token, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, body));
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 200);
  WriteFile(t / "upload.bin", content);
  Ran md5 = run(t, {"/usr/bin/md5sum", t / "upload.bin"});
  EXPECT_EQ(upload->body,
            "name=up\nfile=data.bin 100000 " + md5.output.substr(0, 32) + "\npath=\n");
}

// A wsgiref application routes on PATH_INFO and names itself by SCRIPT_NAME; CGI.pm's url()
// names the script.
TEST(CgiPrograms, WsgirefAndCgiPmSeeTheirNameAndPath) {
  TempDir t;
  Site site(t);
  WriteFile(t / "app/cgi-bin/wsgi.py",
            "#!/usr/bin/python3\n"
            "from wsgiref.handlers import CGIHandler\n"
            "def app(environ, start_response):\n"
            "    path = environ.get('PATH_INFO', '')\n"
            "    if path == '/hello':\n"
            "        start_response('200 OK', [('Content-Type', 'text/plain')])\n"
            "        return [('hello from ' + environ['SCRIPT_NAME'] + '\\n').encode()]\n"
            "    start_response('404 Not Found', [('Content-Type', 'text/plain')])\n"
            "    return [('no route for ' + path + '\\n').encode()]\n"
            "CGIHandler().run(app)\n",
            0755);
  WriteFile(t / "app/cgi-bin/cgipm.pl",
            "#!/usr/bin/perl\n"
            "use CGI;\n"
            "my $q = CGI->new;\n"
            "print $q->header('text/plain'), $q->url(-absolute => 1), \"\\n\",\n"
            "      $q->url(-absolute => 1, -path_info => 1), \"\\n\";\n",
            0755);
  site.Start();
  ASSERT_TRUE(site.banner);

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case kCases[] = {
      {"/cgi-bin/wsgi.py/hello", 200, "hello from /cgi-bin/wsgi.py\n"},
      {"/cgi-bin/wsgi.py/else/where", 404, "no route for /else/where\n"},
      {"/cgi-bin/wsgi.py", 404, "no route for \n"},
      {"/cgi-bin/cgipm.pl/a/b?x=1", 200, "/cgi-bin/cgipm.pl\n/cgi-bin/cgipm.pl/a/b\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    auto resp = site.Get(c.target);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status) << site.server->Stderr();
    EXPECT_EQ(resp->body, c.body);
  }
}

}  // namespace
}  // namespace e2e
