/*
 * Writes sample OpenAPI and HAR documents from synthetic traffic that
 * touches every feature of the generators, for validate_exports.sh to
 * check with npm's validators.
 *
 *   kv_analysis_samples <folder>
 */

#include <fstream>
#include <iostream>

#include <boost/json.hpp>

#include "analysis/har.h"
#include "analysis/openapi.h"

using namespace kv::analysis;

namespace {

ExchangeRecord
make(std::string method, std::string host, std::string path, int status,
     int64_t at)
{
    ExchangeRecord x;
    x.method = std::move(method);
    x.host = std::move(host);
    x.path = std::move(path);
    x.status = status;
    x.start_ms = 1704067200000 + at;
    x.latency_ms = at % 40;
    x.client_address = "127.0.0.1";
    return x;
}

std::vector<ExchangeRecord>
traffic()
{
    std::vector<ExchangeRecord> out;
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    for (int i = 0; i < 120; i++) {
        ExchangeRecord x = make("GET", "shop.example",
                                "/users/" + std::to_string(i % 9) + "/orders/"
                                    + std::to_string(i),
                                i % 11 == 0 ? 404 : 200, i);
        x.query = "page=" + std::to_string(i % 3) + "&sort=asc";
        x.request_headers = {{"Authorization", "Bearer " + jwt},
                             {"Accept", "application/json"}};
        x.response_headers = {{"Content-Type", "application/json"}};
        x.response_body =
            i % 11 == 0
                ? R"({"error":"not found","code":404})"
                : R"({"id":)" + std::to_string(i)
                      + R"(,"placed":"2024-01-02T10:00:00Z","state":")"
                      + (i % 2 ? "open" : "closed")
                      + R"(","total":12.5,"buyer":{"email":"a@b.example",)"
                        R"("ip":"10.0.0.1"},"lines":[{"sku":"x","n":1},)"
                        R"({"sku":"y","n":2,"note":null}],"tags":[]})";
        out.push_back(std::move(x));

        ExchangeRecord login =
            make("POST", "shop.example", "/login", i % 4 ? 200 : 401, i);
        login.request_headers = {{"Content-Type", "application/json"}};
        login.request_body = R"({"user":"ann","password":"pw"})";
        login.response_headers = {{"Content-Type", "application/json"},
                                  {"Set-Cookie", "sid=abc; Path=/; HttpOnly"}};
        login.response_body = R"({"token":"t"})";
        out.push_back(std::move(login));

        ExchangeRecord form =
            make("PUT", "shop.example",
                 "/profiles/123e4567-e89b-12d3-a456-42661417400"
                     + std::to_string(i % 10),
                 204, i);
        form.request_headers = {
            {"Content-Type", "application/x-www-form-urlencoded"},
            {"Cookie", "sid=abc; theme=dark"},
            {"X-Api-Key", "k"}};
        form.request_body = "name=Ann&phone=%2B15550100";
        out.push_back(std::move(form));

        ExchangeRecord blob = make(
            "GET", "shop.example",
            "/files/2024-01-0" + std::to_string(1 + i % 9) + "/report", 200, i);
        blob.request_headers = {{"Authorization", "Basic dTpw"}};
        blob.response_headers = {{"Content-Type", "application/octet-stream"}};
        blob.response_body = std::string("\x00\x01\xfe\xff", 4);
        blob.response_body_truncated = i % 2 == 0;
        out.push_back(std::move(blob));
    }
    out.push_back(make("OPTIONS", "shop.example", "/login", 204, 1));
    out.push_back(make("PROPFIND", "shop.example", "/dav", 207, 1));
    out.push_back(make("GET", "shop.example", "/", 0, 1));
    return out;
}

bool
write(const std::string &path, const boost::json::value &v)
{
    std::ofstream f(path);
    f << boost::json::serialize(v);
    return static_cast<bool>(f);
}

} // namespace

int
main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: kv_analysis_samples <folder>\n";
        return 2;
    }
    std::string dir = argv[1];
    std::vector<ExchangeRecord> xs = traffic();
    Inventory inv;
    for (const auto &x : xs) {
        inv.observe(x);
    }
    OpenApiOptions o;
    o.server_url = "https://shop.example";
    bool ok =
        write(dir + "/shop.openapi.json",
              openapi_document(inv, "shop.example", o))
        && write(dir + "/empty.openapi.json",
                 openapi_document(inv, "nobody.example"))
        && write(dir + "/shop.har", har_document({xs.begin(), xs.begin() + 40}))
        && write(dir + "/empty.har", har_document({}));
    if (!ok) {
        std::cerr << "cannot write to " << dir << "\n";
        return 1;
    }
    return 0;
}
