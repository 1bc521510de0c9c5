/*
 * Timed loops for the analysis units, for the figures the README gives:
 * redaction per exchange with and without secrets, the inventory's CPU per
 * exchange, and its memory under a path-cardinality attack.  Not a test:
 * nothing here asserts a time.
 *
 *   kv_analysis_bench [iterations [redaction|inventory|memory]]
 */

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include <unistd.h>

#include "analysis/inventory.h"
#include "analysis/redaction.h"

using namespace kv::analysis;

namespace {

double
cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

long
rss_kib()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return -1;
    }
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
        resident = -1;
    }
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* About 1 KB: a dozen request headers, a JSON response of ~600 bytes. */
ExchangeRecord
typical(bool secrets)
{
    ExchangeRecord x;
    x.method = secrets ? "POST" : "GET";
    x.host = "api.example.com";
    x.path = "/users/1234/orders/98765";
    x.query = "expand=lines&page=2";
    x.status = 200;
    x.start_ms = 1704067200000;
    x.latency_ms = 12;
    x.request_headers = {
        {"Host", "api.example.com"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"},
        {"Accept", "application/json"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Accept-Language", "en-GB,en;q=0.9"},
        {"X-Request-Id", "4f1c2a9e-0b7d-4e51-9c33-2d8f6a1b0e77"},
        {"X-Forwarded-For", "203.0.113.7"},
        {"Connection", "keep-alive"}};
    if (secrets) {
        x.request_headers.push_back(
            {"Authorization",
             "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl"});
        x.request_headers.push_back({"Cookie", "sid=8f2a9c; theme=dark"});
        x.request_headers.push_back({"Content-Type", "application/json"});
        x.request_body =
            R"({"user":"ann","password":"correct horse","card":"4111 1111 1111 1111"})";
    }
    x.response_headers = {{"Content-Type", "application/json"},
                          {"Cache-Control", "no-store"},
                          {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                          {"Server", "nginx"}};
    x.response_body =
        R"({"id":98765,"user":1234,"state":"open","placed":"2024-01-02T10:00:00Z",)"
        R"("currency":"EUR","total":125.5,"shipping":{"name":"Ann Lee",)"
        R"("street":"1 Main Street","city":"Springfield","zip":"12345",)"
        R"("country":"DE"},"lines":[{"sku":"A-100","name":"Widget","qty":2,)"
        R"("price":25.0},{"sku":"B-200","name":"Gadget","qty":1,"price":75.5}],)"
        R"("notes":"leave at the door","tracking":"1Z999AA10123456784",)"
        R"("created_by":"web","flags":["gift","express"],"version":7})";
    if (secrets) {
        x.response_body.insert(1,
                               R"("token":"tok-123","refresh_token":"r-9",)");
        x.response_headers.push_back({"Set-Cookie", "sid=8f2a9c; Path=/"});
    }
    return x;
}

size_t
size_of(const ExchangeRecord &x)
{
    size_t n = x.path.size() + x.query.size() + x.request_body.size()
               + x.response_body.size();
    for (const auto &h : x.request_headers) {
        n += h.first.size() + h.second.size() + 4;
    }
    for (const auto &h : x.response_headers) {
        n += h.first.size() + h.second.size() + 4;
    }
    return n;
}

void
bench_redaction(int iterations)
{
    RedactionOptions o;
    o.key = "per-database key";
    Redactor r(o);
    for (bool secrets : {false, true}) {
        ExchangeRecord base = typical(secrets);
        /* the copy each round is measured alone and taken off */
        /* the best of five rounds: the machine is shared */
        double copy = 1e300, total = 1e300;
        size_t sink = 0;
        RedactionReport last;
        for (int round = 0; round < 5; round++) {
            double t0 = cpu_ns();
            for (int i = 0; i < iterations; i++) {
                ExchangeRecord x = base;
                sink += x.response_body.size();
            }
            copy = std::min(copy, cpu_ns() - t0);
            t0 = cpu_ns();
            for (int i = 0; i < iterations; i++) {
                ExchangeRecord x = base;
                last = r.redact(x);
                sink += x.response_body.size();
            }
            total = std::min(total, cpu_ns() - t0);
        }
        std::printf("redaction, %s (%zu bytes, %u values replaced): "
                    "%.0f ns/exchange (copying it: %.0f ns, not counted)%s\n",
                    secrets ? "with secrets" : "no secrets", size_of(base),
                    last.total(), (total - copy) / iterations,
                    copy / iterations, sink == 0 ? " " : "");
    }
}

void
bench_inventory(int iterations)
{
    for (bool secrets : {false, true}) {
        Inventory inv;
        ExchangeRecord x = typical(secrets);
        /* ids vary as real traffic's do */
        std::vector<ExchangeRecord> xs;
        for (int i = 0; i < 64; i++) {
            ExchangeRecord y = x;
            y.path = "/users/" + std::to_string(1000 + i) + "/orders/"
                     + std::to_string(50000 + i * 7);
            y.latency_ms = i % 30;
            xs.push_back(std::move(y));
        }
        for (const auto &y : xs) {
            inv.observe(y); /* warm: the endpoint exists */
        }
        /* the best of five rounds: the machine is shared */
        double t = 1e300;
        for (int round = 0; round < 5; round++) {
            double t0 = cpu_ns();
            for (int i = 0; i < iterations; i++) {
                inv.observe(xs[static_cast<size_t>(i) % xs.size()]);
            }
            t = std::min(t, cpu_ns() - t0);
        }
        /* while a schema is still being learnt every body is merged:
         * fresh inventories, their first 64 exchanges */
        double learning = 1e300;
        for (int round = 0; round < 5; round++) {
            double t0 = cpu_ns();
            for (int k = 0; k < iterations / 64; k++) {
                Inventory fresh;
                for (const auto &y : xs) {
                    fresh.observe(y);
                }
            }
            learning = std::min(learning, cpu_ns() - t0);
        }
        std::printf("inventory, %s: %.2f us CPU/exchange once its schema "
                    "has settled, %.2f us while learning\n",
                    secrets ? "POST with JSON request and response"
                            : "GET with a JSON response",
                    t / iterations / 1000,
                    learning / (iterations / 64 * 64) / 1000);
    }
}

void
bench_cardinality()
{
    std::mt19937_64 rng(42);
    static const char alnum[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int words = 0; words < 2; words++) {
        long before = rss_kib();
        Inventory inv;
        ExchangeRecord x;
        x.method = "GET";
        x.host = "api.example.com";
        x.status = 404;
        x.latency_ms = 1;
        double t0 = cpu_ns();
        const int n = 1000000;
        for (int i = 0; i < n; i++) {
            std::string seg;
            for (int k = 0; k < 12; k++) {
                seg.push_back(words ? char('a' + rng() % 26)
                                    : alnum[rng() % 62]);
            }
            x.path = "/items/" + seg;
            x.start_ms = i;
            inv.observe(x);
        }
        double t = cpu_ns() - t0;
        long after = rss_kib();
        std::printf("1M distinct /items/<%s>: %zu endpoint(s), RSS grew "
                    "%ld KiB, %.2f us CPU/exchange\n",
                    words ? "12 random lower-case letters"
                          : "12 random letters and digits",
                    inv.endpoint_count(), after - before, t / n / 1000);
        for (const auto &v : inv.endpoints()) {
            std::printf("    %s %s %llu\n", v.method.c_str(),
                        v.path_template.c_str(),
                        static_cast<unsigned long long>(v.endpoint->count));
        }
    }
}

} // namespace

int
main(int argc, char **argv)
{
    int iterations = argc > 1 ? std::atoi(argv[1]) : 200000;
    std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "redaction") {
        bench_redaction(iterations);
    }
    if (only.empty() || only == "inventory") {
        bench_inventory(iterations);
    }
    if (only.empty() || only == "memory") {
        bench_cardinality();
    }
    return 0;
}
