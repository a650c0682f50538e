#pragma once
// Checks of a request's framing that Beast's parser leaves to its user:
// what it drops silently (a Transfer-Encoding other than chunked), waits
// on for ever (a bare LF where only CRLF may end a line) or reads as one
// line where a proxy in front may read two (a folded header line).

#include <cstddef>
#include <string_view>

#include "http/http.h"

namespace vq::http {

// The status a request's header earns before its body is read: 0 when it
// may be served, else 400 or 501, answered with the connection closed.
// Transfer-Encoding must be exactly "chunked" (any letter case): an
// unknown coding is 501, an empty or repeated one 400. HTTP/1.1 needs
// exactly one valid Host; HTTP/1.0 may go without.
int framingRefusal(const Headers& headers, int version);

// A Host value as a request may carry it: uri-host [":" port], with no
// user part, path, list or blank.
bool validHostField(std::string_view value);

// Where a message is still incomplete, every LF must follow a CR: the
// header and the chunk lines between a chunked body's data never hold a
// bare LF. Looks at text from `from` on (what was checked before need not
// be looked at again); the byte before `from`, when there is one, counts.
bool holdsBareLF(std::string_view text, std::size_t from);

// Where a header is still being read, no line may begin with a blank or a
// tab: Beast joins such a line to the one before (obs-fold), which Nginx
// refuses with 400 and a proxy may take as a field of its own, so that the
// two frame the message differently. Looks at the lines of text from
// `from` on (a line's start); `next` is where the first line not yet
// decided begins, or npos once the empty line that ends the header has
// been seen.
struct FoldScan {
  bool folded = false;
  std::size_t next = 0;
};
FoldScan scanFoldedLines(std::string_view text, std::size_t from);

}  // namespace vq::http
