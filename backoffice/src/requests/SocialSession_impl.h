/*
 * Builds the GET request that opens a session from a social network's token. The network's name
 * goes in a header, while the token and the optional values go into the query, escaped one by one.
 * StatusToError maps the refusals particular to this kind of sign-in.
 */
#pragma once
#include <string>

#include "backoffice/src/EscapeUrlComponent.h"
#include "backoffice/src/HttpMemoryBody.h"
#include "backoffice/src/Request.h"
#include "backoffice/src/TraceRequest.h"

namespace backoffice {

struct SocialSessionParams {
  std::string baseUrl;
  std::string clientId;
  std::string socialNetwork;
  std::string code;
  std::string token;
  std::string redirectUri;
  bool agree = true;
};

// Sign-in through a social network's token.
template <class Api>
class SocialSessionRequest : public Request<Api> {
 public:
  explicit SocialSessionRequest(const SocialSessionParams& params) {
    this->Construct([&] {
      this->m_headers.emplace_back("client-id", params.clientId);
      this->m_headers.emplace_back("social-network", params.socialNetwork);
      // The token is written even when empty, and it carries the '?', so each optional part below
      // can start with '&'. Token "t", code "c", no redirectUri and agree set give
      // "?token=t&code=c&agree=true".
      std::string url = params.baseUrl + "/rest/rs/customer/session/social?token=" + EscapeUrlComponent(params.token);
      if (!params.code.empty()) url += "&code=" + EscapeUrlComponent(params.code);
      if (!params.redirectUri.empty()) url += "&redirectUri=" + EscapeUrlComponent(params.redirectUri);
      if (params.agree) url += "&agree=true";
      this->m_url = url;
      this->m_body = std::make_shared<HttpMemoryBody>("");
      TraceRequest("\"Social Session\" request", this->m_url, this->m_headers, "");
    });
  }
  std::string Method() const override { return "GET"; }
  RequestErrorException StatusToError(int32_t status) const override {
    namespace E = BackOfficeError;
    // The codes differ from SessionRequest: a policy not accepted is 413 here, and 409 asks for a
    // first name instead.
    return MapStatus(status,
                     {{200, 0},
                      {400, E::kBadParameters},
                      {401, E::kBadCredentials},
                      {403, E::kCannotConnectFacebook},
                      {404, E::kSocialNetworkNotFound},
                      {406, E::kNeedEmail},
                      {409, E::kNeedFirstName},
                      {413, E::kPolicyNotAccepted}},
                     E::kServerError);
  }
};

}  // namespace backoffice
