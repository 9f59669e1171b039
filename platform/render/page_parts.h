#pragma once

#include <string_view>

#include "platform/forms/server_controller_base.h"
#include "platform/render/markup_writer.h"

// Pieces of markup that the page shell, the platform's own pages and the controls share.
namespace acesso {

// <meta charset="..."> with the server's CharSet ("UTF-8" when it sets none), and the break
// after it.
void WriteCharSetMeta(MarkupWriter& out, const TIWServerSettings& server);

// The start tag of the form that posts to "/" + ExecCmd, and the break after it.
void WriteFormStart(MarkupWriter& out, const TIWServerSettings& server);

// <input type="hidden" name="..." value="...">, and the break after it.
void WriteHiddenInput(MarkupWriter& out, std::string_view name, std::string_view value);

}  // namespace acesso
