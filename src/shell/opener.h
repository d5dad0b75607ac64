#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrin::shell {

// Hands links to the desktop's default program for them: web links to the browser, mailto
// links to the mail program. Only http, https and mailto URLs are handed on; anything else
// could start whatever program claims its scheme.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_url(std::string_view url) = 0;
};

// The URL as the opener hands it on (parsed and written in its canonical form), or why it
// is refused.
Result<std::string> url_for_opener(std::string_view url);

// The opener of the GIO desktop: the default application for the URL's scheme, started
// directly with the URL as its argument, never through a shell.
std::unique_ptr<Opener> make_gio_opener();

}  // namespace kestrin::shell
