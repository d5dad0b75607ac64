#pragma once

#include "context/assets.h"

namespace kestrin::context {

// The pages of ui/ as the build packed them: "/index.html", "/toast.html" and "/mark.svg".
// The build generates its definition (tools/asset_pack.cpp).
AssetStore embedded_assets();

}  // namespace kestrin::context
