// The model clients' credential source renews a due login through the
// sign-in module before a request, at the gateway that issued it.
#include <gtest/gtest.h>

#include "login/credential_store.hpp"
#include "login/device_flow.hpp"
#include "login_env.hpp"
#include "streaming/credentials.hpp"
#include "support/fake_gateway.hpp"

namespace brenwick::login {
namespace {

class ModelClientRenewalTest : public testing::LoginEnvTest {};

TEST_F(ModelClientRenewalTest, ADueLoginIsRenewedBeforeUse) {
    testing::FakeGateway gw;
    gw.script("/v1/auth/refresh", {{200, R"({"access_token":"NEW","expires_in":3600})"}});
    const uint64_t soon = system_unix_now() + 60;  // inside the renewal margin
    ASSERT_TRUE(save_auth_tokens(AuthTokens{"OLD", "REF", "Bearer", soon, std::nullopt, std::nullopt, gw.base()}));
    EXPECT_EQ(streaming::fresh_access_token(streaming::default_credential_source()), "NEW");
    EXPECT_EQ(gw.requests_to("/v1/auth/refresh").size(), 1u);
    EXPECT_EQ(load_auth_tokens()->access_token, "NEW");

    // Not due: used as it is, nothing sent.
    EXPECT_EQ(streaming::fresh_access_token(streaming::default_credential_source()), "NEW");
    EXPECT_EQ(gw.requests_to("/v1/auth/refresh").size(), 1u);
}

}  // namespace
}  // namespace brenwick::login
