// SHA-256, piece by piece or all at once.
#pragma once

#include <memory>

#include "util/bytes.h"
#include "util/error.h"

struct evp_md_ctx_st;

namespace velmora {

/// A failure of the library at any step is kept for `finish` to report.
class Sha256 {
public:
    static Result<Hash> of(ByteView bytes);

    Sha256();

    void update(ByteView bytes);
    Result<Hash> finish();

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
    bool sound_;
};

}  // namespace velmora
