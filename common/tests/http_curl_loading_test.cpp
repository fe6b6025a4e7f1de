#include "common/http/http_client.h"

#include "common/http/http_url.h"
#include "testing/http_test_server.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zarn::common::http {
namespace {

using namespace std::chrono_literals;

// Whether this process has libcurl loaded, without loading it.
bool is_curl_loaded()
{
    void* handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr)
        ::dlclose(handle);
    return handle != nullptr;
}

char const* yes_no(bool value)
{
    return value ? "yes" : "no";
}

// Each case runs in a freshly started copy of this test program (the "threadsafe" death-test
// style executes it again), so what other tests loaded in this process does not count, and the
// program itself must not link libcurl.
class HttpCurlLoadingDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HttpCurlLoadingDeathTest, TheFirstRequestsLoadLibcurlAndCreatingTheClientDoesNot)
{
    auto first_requests = [] {
        bool const at_start = is_curl_loaded();
        auto client = HttpClient::create();
        bool const after_create = is_curl_loaded();
        auto server = zarn::test::HttpTestServer::start();
        if (!client || !server)
            std::exit(2);
        (*server)->on("/hello", zarn::test::HttpTestReply::text(200, "hello"));
        // Several threads make the process's first request at once: one of them loads libcurl,
        // and every request is answered.
        constexpr int thread_count = 4;
        std::vector<std::string> answers(thread_count);
        std::vector<std::thread> threads;
        for (int index = 0; index < thread_count; ++index) {
            threads.emplace_back([&, index] {
                HttpRequest request;
                request.url = (*server)->url("/hello");
                request.timeouts.total_timeout = 10s;
                auto const response = client->perform(request);
                answers[index]
                    = response ? std::to_string(response->status) + " " + response->body : response.error().text;
            });
        }
        for (auto& thread : threads)
            thread.join();
        bool const after_requests = is_curl_loaded();
        std::string all_answers;
        for (auto const& answer : answers)
            all_answers += answer + ";";
        std::fprintf(stderr, "loaded at start: %s, after create: %s, after the requests: %s; answers: %s\n",
            yes_no(at_start), yes_no(after_create), yes_no(after_requests), all_answers.c_str());
        std::exit(0);
    };
    EXPECT_EXIT(first_requests(), ::testing::ExitedWithCode(0),
        "loaded at start: no, after create: no, after the requests: yes; answers: 200 hello;200 hello;200 hello;200 "
        "hello;");
}

// A libcurl that cannot be loaded (here an invalid file found first on the library path) fails
// every request, and every address parse, with the loader's reason instead of ending the process.
TEST_F(HttpCurlLoadingDeathTest, AnUnloadableLibcurlFailsEachRequestWithTheLoadError)
{
    zarn::test::TempFolder folder { "zarn-bad-curl" };
    std::ofstream(folder / "libcurl.so.4") << "not a shared library\n";
    zarn::test::ScopedEnvironment environment;
    char const* library_path = std::getenv("LD_LIBRARY_PATH");
    environment.set("LD_LIBRARY_PATH",
        folder.path().string() + (library_path != nullptr ? std::string(":") + library_path : std::string()));

    auto requests = [] {
        auto client = HttpClient::create();
        if (!client)
            std::exit(2);
        HttpRequest request;
        request.url = "http://127.0.0.1:9/";
        request.timeouts.total_timeout = 10s;
        auto const first = client->perform(request);
        auto const second = client->perform(request);
        auto const parsed = parse_http_url("http://127.0.0.1:9/");
        if (first || second || parsed)
            std::exit(3);
        std::fprintf(stderr, "first: %s (%s)\n", first.error().text.c_str(),
            std::string(http_error_kind_name(first.error().kind)).c_str());
        bool const same = first.error().kind == HttpErrorKind::Other && second.error().kind == HttpErrorKind::Other
            && second.error().text == first.error().text && parsed.error() == first.error().text;
        std::exit(same ? 0 : 1);
    };
    EXPECT_EXIT(requests(), ::testing::ExitedWithCode(0),
        "first: load libcurl: [^\n]*zarn-bad-curl[^\n]*/libcurl\\.so\\.4: [^\n]+ \\(");
}

}
}
