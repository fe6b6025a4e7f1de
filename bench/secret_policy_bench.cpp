// The cost of judging one authenticated request against a full catalog (256 entries, each with
// a few grants), beside the cost of the bare URL parse of the same request URLs that the check
// contains. Compare the ns per call of the two rows: the ratio is what the policy adds to the
// parse (aim: a call well under 50 µs).
#include "common/url/url.h"
#include "edge-core/secrets/policy.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace zarn::edge::secrets;

std::vector<SecretAlias> full_catalog()
{
    std::vector<SecretAlias> aliases;
    for (int i = 0; i < 256; ++i) {
        SecretAlias alias;
        alias.alias = "alias-" + std::to_string(i);
        alias.locator = "op://Vault/item" + std::to_string(i);
        alias.fields = { "token", "user", "password" };
        std::string const host = "https://api" + std::to_string(i) + ".example.com";
        for (int g = 0; g < 4; ++g) {
            alias.usages.push_back(HttpGrant { .origin = host + ":" + std::to_string(8440 + g),
                .methods = { "GET", "POST" },
                .paths = { "/v1/items", "/v1/users", "/v1/orders/" + std::to_string(g) },
                .auth = BasicAuth { "password", "user" },
                .allowed_headers = { "x-trace", "x-request-id" } });
        }
        alias.usages.push_back(HttpGrant { .origin = host,
            .methods = { "GET", "POST" },
            .paths = { "/v1/items", "/v1/users" },
            .auth = BasicAuth { "password", "user" },
            .allowed_headers = { "x-trace" } });
        aliases.push_back(std::move(alias));
    }
    return aliases;
}

// Requests spread over the catalog; each is allowed by the last grant of its entry, and the four
// grants before it match in field, method and path, so their origins are parsed and refused first.
std::vector<HttpRequest> requests()
{
    std::vector<HttpRequest> list;
    for (int i = 0; i < 256; i += 5) {
        HttpRequest request;
        request.reference = "secret://alias-" + std::to_string(i) + "/password";
        request.url = "https://api" + std::to_string(i) + ".example.com/v1/users?page=" + std::to_string(i);
        request.method = "POST";
        request.headers = { { "content-type", "application/json" }, { "x-trace", "abc" } };
        request.body = std::string(512, 'b');
        list.push_back(std::move(request));
    }
    return list;
}

void AuthorizeHttpRequest(benchmark::State& state)
{
    auto const catalog = full_catalog();
    auto const list = requests();
    std::size_t next = 0;
    for (auto _ : state) {
        auto use = authorize_http_request(list[next], catalog);
        if (!use)
            state.SkipWithError(use.error().c_str());
        benchmark::DoNotOptimize(use);
        next = (next + 1) % list.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AuthorizeHttpRequest);

void BareParseUrl(benchmark::State& state)
{
    auto const list = requests();
    std::size_t next = 0;
    for (auto _ : state) {
        auto url = zarn::common::url::parse_url(list[next].url);
        benchmark::DoNotOptimize(url);
        next = (next + 1) % list.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareParseUrl);

}
