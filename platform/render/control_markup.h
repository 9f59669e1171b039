#pragma once

#include "platform/forms/controls.h"
#include "platform/render/markup_writer.h"

namespace acesso {

// Writes the markup of `control` at its designed place, then the break after it: one element
// per control (a check box is a span holding its input and its label). Every control class
// has markup; the compiler checks that none is left out.
void WriteControl(MarkupWriter& out, const TIWControl& control);

}  // namespace acesso
