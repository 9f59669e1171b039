// Decoding of a submitted form body the way the HTTP host does it: the query syntax checked,
// then every field decoded with "+" as a blank into the request's ContentFields.

#include <benchmark/benchmark.h>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/param.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <string>

#include "platform/web/web_request.h"

namespace acesso {
namespace {

namespace urls = boost::urls;

// "Entrar" on the login page, as the load driver posts it.
constexpr std::string_view kEntrarBody =
    "IW_SessionID_=F5xQ4gGxN7qUQmnlhwPnUm23&IW_TrackID_=1&IW_FormName=frmLogin&"
    "IW_FormClass=TfrmLogin&IW_Action=btnEntrar&IW_ActionParam=&edtUsuario=S%C3%A3o+Paulo&"
    "edtSenha=s3nh%40+forte%21&ckbLembrarSenha=on";

void BM_DecodeFormBody(benchmark::State& state) {
  const std::string body(kEntrarBody);
  const urls::encoding_opts form{/*space_as_plus=*/true};
  for (auto _ : state) {
    FieldList fields;
    if (!urls::parse_query(body)) state.SkipWithError("not a query");
    for (const urls::param& p : urls::params_view(body, form)) {
      if (p.key.empty() && !p.has_value) continue;
      fields.emplace_back(p.key, p.value);
    }
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_DecodeFormBody);

// The lookups a submit makes afterwards: session, sequence number, action and controls.
void BM_FormFieldLookups(benchmark::State& state) {
  TWebRequest request;
  const urls::encoding_opts form{/*space_as_plus=*/true};
  for (const urls::param& p : urls::params_view(kEntrarBody, form)) {
    request.ContentFields.emplace_back(p.key, p.value);
  }
  for (auto _ : state) {
    for (const char* name : {"IW_SessionID_", "IW_TrackID_", "IW_Action", "edtUsuario", "edtSenha",
                             "ckbLembrarSenha"}) {
      auto value = request.Field(name);
      benchmark::DoNotOptimize(value);
    }
  }
}
BENCHMARK(BM_FormFieldLookups);

}  // namespace
}  // namespace acesso
