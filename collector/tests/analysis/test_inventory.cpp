/*
 * The endpoint inventory: what one exchange adds, bounds under hostile
 * traffic, and that saving, loading and merging lose nothing.
 */

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "analysis/inventory.h"

using namespace kv::analysis;
namespace json = boost::json;

namespace {

ExchangeRecord
exchange(std::string method, std::string path, int status,
         int64_t start_ms = 1000, int64_t latency_ms = 5)
{
    ExchangeRecord x;
    x.method = std::move(method);
    x.host = "api.example.com";
    x.path = std::move(path);
    x.status = status;
    x.start_ms = start_ms;
    x.latency_ms = latency_ms;
    return x;
}

ExchangeRecord
json_exchange(std::string method, std::string path, int status,
              std::string request, std::string response)
{
    ExchangeRecord x = exchange(std::move(method), std::move(path), status);
    if (!request.empty()) {
        x.request_headers.push_back({"Content-Type", "application/json"});
        x.request_body = std::move(request);
    }
    x.response_headers.push_back(
        {"Content-Type", "application/json; charset=utf-8"});
    x.response_body = std::move(response);
    return x;
}

const Endpoint *
find(const Inventory &inv, std::string_view method, std::string_view tmpl)
{
    for (const auto &v : inv.endpoints()) {
        if (v.method == method && v.path_template == tmpl) {
            return v.endpoint;
        }
    }
    return nullptr;
}

/* A small API's traffic, deterministic. */
std::vector<ExchangeRecord>
traffic(int from, int to)
{
    std::vector<ExchangeRecord> out;
    for (int i = from; i < to; i++) {
        out.push_back(json_exchange(
            "GET",
            "/users/" + std::to_string(i % 7) + "/orders/" + std::to_string(i),
            i % 10 == 0 ? 404 : 200, "",
            R"({"id":)" + std::to_string(i)
                + R"(,"email":"u@example.com","state":"open"})"));
        out.back().start_ms = 1000 + i;
        out.back().latency_ms = i % 50;
        out.back().query = "page=" + std::to_string(i) + "&sort=asc";
        ExchangeRecord p =
            json_exchange("POST", "/login", i % 3 ? 200 : 401,
                          R"({"user":"u","password":"p"})", R"({"token":"t"})");
        p.start_ms = 2000 + i;
        out.push_back(std::move(p));
        out.push_back(exchange("GET", "/catalog/item" + std::to_string(i), 200,
                               3000 + i));
    }
    return out;
}

} // namespace

TEST(Inventory, OneEndpointsFigures)
{
    Inventory inv;
    for (int i = 1; i <= 100; i++) {
        ExchangeRecord x = exchange("GET", "/users/" + std::to_string(i),
                                    i <= 90 ? 200 : 503, 1000 + i, i);
        x.query = "expand=orders&fields=a%2Cb&" + std::string(i % 2 ? "x" : "y")
                  + "=1";
        inv.observe(x);
    }
    const Endpoint *e = find(inv, "GET", "/users/{id}");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 100u);
    EXPECT_EQ(e->first_seen_ms, 1001);
    EXPECT_EQ(e->last_seen_ms, 1100);
    EXPECT_EQ(e->status_classes[2], 90u);
    EXPECT_EQ(e->status_classes[5], 10u);
    EXPECT_EQ(e->statuses,
              (std::vector<std::pair<int, uint64_t>>{{200, 90}, {503, 10}}));
    /* nearest rank over 1..100 ms, within the sketch's 1/16 */
    EXPECT_NEAR(e->latency.quantile(0.50), 50, 4);
    EXPECT_NEAR(e->latency.quantile(0.95), 95, 6);
    EXPECT_NEAR(e->latency.quantile(0.99), 99, 6);
    EXPECT_EQ(e->query_names,
              (std::vector<std::string>{"expand", "fields", "x", "y"}));
    EXPECT_EQ(e->auth, kAuthNone);
}

TEST(Inventory, AuthenticationAndSensitiveData)
{
    Inventory inv;
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    auto with = [](ExchangeRecord x, std::string n, std::string v) {
        x.request_headers.push_back({std::move(n), std::move(v)});
        return x;
    };
    inv.observe(
        with(exchange("GET", "/me", 200), "Authorization", "Bearer " + jwt));
    inv.observe(
        with(exchange("GET", "/me", 200), "authorization", "Bearer opaque"));
    inv.observe(
        with(exchange("GET", "/me", 200), "Authorization", "Basic dTpw"));
    inv.observe(with(exchange("GET", "/me", 200), "X-Api-Key", "k"));
    inv.observe(with(exchange("GET", "/me", 200), "Cookie", "sid=1; _ga=2"));
    inv.observe(exchange("GET", "/me", 200));
    const Endpoint *me = find(inv, "GET", "/me");
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->auth, kAuthJwt | kAuthBearer | kAuthBasic | kAuthApiKey
                            | kAuthCookie | kAuthNone);
    EXPECT_EQ(me->api_key_headers, std::vector<std::string>{"x-api-key"});
    EXPECT_EQ(me->cookie_names, (std::vector<std::string>{"_ga", "sid"}));

    inv.observe(json_exchange("POST", "/login", 200,
                              R"({"login":"a","password":"x"})",
                              R"({"card":"4111 1111 1111 1111"})"));
    ExchangeRecord form = exchange("POST", "/signup", 201);
    form.request_headers = {
        {"Content-Type", "application/x-www-form-urlencoded"}};
    form.request_body = "mail=ann%40example.com&phone=%2B1%20555%20010%209999";
    inv.observe(form);
    inv.observe(exchange("GET", "/people/ann@example.com", 200));
    const Endpoint *login = find(inv, "POST", "/login");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->request_sensitive, kSensitiveSecret);
    EXPECT_EQ(login->response_sensitive, kSensitiveCard);
    EXPECT_EQ(find(inv, "POST", "/signup")->request_sensitive,
              kSensitiveEmail | kSensitivePhone);
    EXPECT_EQ(find(inv, "GET", "/people/{email}")->request_sensitive,
              kSensitiveEmail);
    EXPECT_EQ(login->request_types,
              std::vector<std::string>{"application/json"});
}

TEST(Inventory, SchemasPerStatusAndRequestsThatSucceeded)
{
    Inventory inv;
    inv.observe(json_exchange("POST", "/orders", 201, R"({"sku":"a","n":1})",
                              R"({"id":1})"));
    inv.observe(json_exchange("POST", "/orders", 400, R"({"garbage":true})",
                              R"({"error":"bad"})"));
    ExchangeRecord cut = json_exchange("POST", "/orders", 201,
                                       R"({"sku":"b","n":2})", R"({"id":2,"x)");
    cut.response_body_truncated = true;
    inv.observe(cut);
    const Endpoint *e = find(inv, "POST", "/orders");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->request_schema.samples(), 2u);
    EXPECT_EQ(e->request_schema.to_json_schema().at("required"),
              json::parse(R"(["n","sku"])"));
    ASSERT_EQ(e->response_schemas.size(), 2u);
    EXPECT_EQ(e->response_schemas[0].first, 201);
    EXPECT_EQ(e->response_schemas[0].second.samples(), 1u);
    EXPECT_EQ(e->response_schemas[1].second.to_json_schema().at("required"),
              json::parse(R"(["error"])"));
}

TEST(Inventory, BoundedUnderHostileTraffic)
{
    InventoryOptions o;
    o.max_hosts = 3;
    o.max_endpoints_per_host = 5;
    Inventory inv(o);
    for (int i = 0; i < 10; i++) {
        ExchangeRecord x = exchange("GET", "/", 200);
        x.host = "h" + std::to_string(i) + ".example";
        inv.observe(x);
    }
    EXPECT_EQ(inv.hosts().size(), 3u);
    EXPECT_EQ(inv.counters().dropped_host_cap, 7u);

    Inventory one(o);
    for (const char *m : {"GET", "PUT", "POST", "DELETE", "PATCH", "HEAD"}) {
        one.observe(exchange(m, "/a", 200));
    }
    EXPECT_EQ(one.endpoint_count(), 5u);
    EXPECT_EQ(one.counters().dropped_endpoint_cap, 1u);
    /* known endpoints still count at the cap; host case does not matter */
    ExchangeRecord upper = exchange("GET", "/a", 200);
    upper.host = "API.Example.COM";
    EXPECT_EQ(one.observe(upper), Inventory::Outcome::counted);
    EXPECT_EQ(find(one, "GET", "/a")->count, 2u);

    /* many values under one parent: one row, counts merged */
    Inventory items;
    for (int i = 0; i < 1000; i++) {
        items.observe(exchange("GET",
                               "/items/w" + std::string(1, char('a' + i % 26))
                                   + std::string(1, char('a' + i / 26 % 26))
                                   + std::string(1, char('a' + i / 676)),
                               200));
    }
    EXPECT_EQ(items.endpoint_count(), 1u);
    EXPECT_EQ(find(items, "GET", "/items/{id}")->count, 1000u);
}

TEST(Inventory, SavedLoadedAndMergedAsIfOne)
{
    std::vector<ExchangeRecord> all = traffic(0, 300);
    Inventory whole, left, right;
    for (size_t i = 0; i < all.size(); i++) {
        whole.observe(all[i]);
        (i % 2 ? left : right).observe(all[i]);
    }
    EXPECT_EQ(whole.endpoint_count(), 3u);
    ASSERT_NE(find(whole, "GET", "/users/{id}/orders/{orderId}"), nullptr);
    ASSERT_NE(find(whole, "GET", "/catalog/{id}"), nullptr);

    /* through text, as the store keeps it */
    Inventory l2, r2;
    std::string error;
    ASSERT_TRUE(
        l2.from_json(json::parse(json::serialize(left.to_json())), error))
        << error;
    ASSERT_TRUE(
        r2.from_json(json::parse(json::serialize(right.to_json())), error))
        << error;
    EXPECT_EQ(l2.to_json(), left.to_json());
    l2.merge(std::move(r2));

    auto summaries = [](const Inventory &inv) {
        json::array a;
        for (const auto &v : inv.endpoints()) {
            json::value s = Inventory::summary_json(v);
            a.push_back(s);
        }
        return a;
    };
    EXPECT_EQ(summaries(l2), summaries(whole));
    EXPECT_EQ(l2.counters().exchanges, whole.counters().exchanges);

    /* a position one side made a parameter stays one after merging */
    Inventory a, b;
    for (int i = 0; i < 100; i++) {
        a.observe(exchange("GET",
                           "/tags/t" + std::string(1, char('a' + i % 26))
                               + std::string(1, char('a' + i / 26)),
                           200));
    }
    b.observe(exchange("GET", "/tags/zz", 200));
    b.merge(std::move(a));
    EXPECT_EQ(b.endpoint_count(), 1u);
    EXPECT_EQ(find(b, "GET", "/tags/{id}")->count, 101u);

    EXPECT_FALSE(a.from_json(json::parse(R"({"hosts":{}})"), error));
    EXPECT_FALSE(a.from_json(
        json::parse(
            R"({"inventory_version":1,"hosts":{"h":{"endpoints":[{"path":"x"}]}}})"),
        error));
    EXPECT_EQ(a.endpoint_count(), 0u);
}
