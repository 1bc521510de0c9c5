/*
 * Sensitive-data recognisers: each kind found where it stands and not in
 * look-alikes (counters, timestamps, words).
 */

#include <gtest/gtest.h>

#include "analysis/detectors.h"

using namespace kv::analysis;

TEST(Detectors, CardNumbersNeedLuhnAndAnIssuer)
{
    EXPECT_TRUE(luhn_valid("4111 1111 1111 1111"));
    EXPECT_FALSE(luhn_valid("4111 1111 1111 1112"));
    EXPECT_TRUE(is_card_number("378282246310005"));  /* Amex */
    EXPECT_TRUE(is_card_number("2223003122003222")); /* Mastercard 2-series */
    EXPECT_TRUE(is_card_number("6011-1111-1111-1117"));
    /* Luhn-valid but no issuer starts with 1 or 9: ids and timestamps */
    EXPECT_TRUE(luhn_valid("1000000000009"));
    EXPECT_FALSE(is_card_number("1000000000009"));
    EXPECT_FALSE(is_card_number("4111111111111111 0"));
    EXPECT_FALSE(is_card_number("411111111111"));

    size_t b, e;
    std::string t = "x=4111111111111111&y=5555555555554444.";
    ASSERT_TRUE(find_card_number(t, 0, b, e));
    EXPECT_EQ(t.substr(b, e - b), "4111111111111111");
    ASSERT_TRUE(find_card_number(t, e, b, e));
    EXPECT_EQ(t.substr(b, e - b), "5555555555554444");
    EXPECT_FALSE(find_card_number(t, e, b, e));
    /* a card's digits inside a longer number are not a card */
    EXPECT_FALSE(find_card_number("v=3.4111111111111111", 0, b, e));
    EXPECT_FALSE(find_card_number("94111111111111111", 0, b, e));
}

TEST(Detectors, OtherKindsInText)
{
    EXPECT_TRUE(is_iban("GB82WEST12345698765432"));
    EXPECT_TRUE(is_iban("DE89 3704 0044 0532 0130 00"));
    EXPECT_FALSE(is_iban("GB82WEST12345698765433"));
    EXPECT_TRUE(is_email("ann.lee+x@mail.example.org"));
    EXPECT_FALSE(is_email("ann@localhost"));
    EXPECT_FALSE(is_email("@example.org"));
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    EXPECT_TRUE(is_jwt(jwt));
    EXPECT_FALSE(is_jwt("eyJhbGciOiJIUzI1NiJ9.abc"));
    EXPECT_TRUE(is_phone_value("+1 (555) 010-9999"));
    EXPECT_FALSE(is_phone_value("12-34"));
    EXPECT_TRUE(is_phone_key("mobilePhone"));
    EXPECT_TRUE(is_phone_key("phone_number"));
    EXPECT_FALSE(is_phone_key("telemetry"));

    EXPECT_EQ(scan_text("mail ann@example.com or call +44 20 7946 0958"),
              kSensitiveEmail | kSensitivePhone);
    EXPECT_EQ(scan_text("Authorization: Bearer " + jwt), kSensitiveJwt);
    EXPECT_EQ(scan_text("-----BEGIN RSA PRIVATE KEY-----\nMIIE"),
              kSensitivePrivateKey);
    EXPECT_EQ(scan_text("-----BEGIN PUBLIC KEY-----"), 0u);
    EXPECT_EQ(scan_text("pay to GB82 WEST 1234 5698 7654 32 today"),
              kSensitiveIban);
    EXPECT_EQ(scan_text("build 1700000000000 v+12 at 10:00 +1234"), 0u);
    EXPECT_EQ(sensitive_set_from_names(sensitive_type_names(0x7f)), 0x7fu);
}

TEST(Detectors, SecretNamesAndJsonBodies)
{
    SecretNames names({"X-Pin"});
    for (const char *n : {"password", "PASSWD", "accessToken", "Access-Token",
                          "client_secret", "apiKey", "xpin", "x_pin"}) {
        EXPECT_TRUE(names.matches(n)) << n;
    }
    for (const char *n : {"passwords", "token_type", "", "pin"}) {
        EXPECT_FALSE(names.matches(n)) << n;
    }

    bool complete;
    SensitiveSet s = scan_json_sensitive(
        R"({"user":{"email":"a@b.io","phone":"555 0100 22"},)"
        R"("card":4111111111111111,"token":null})",
        names, complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(s, kSensitiveEmail | kSensitivePhone | kSensitiveCard
                     | kSensitiveSecret);
    s = scan_json_sensitive(R"({"items":[{"iban":"GB82WEST1234569876)", names,
                            complete);
    EXPECT_FALSE(complete);
    EXPECT_EQ(s, 0u); /* cut before the IBAN was whole */
}
