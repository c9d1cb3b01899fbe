// SPDX-License-Identifier: MIT
// What the core's parts share: the table of pairs and the state they hold.
#ifndef ICV_CORE_STATE_H
#define ICV_CORE_STATE_H

#include <stddef.h>

#include "encoding_common.h"
#include "icv_core.h"

namespace icv_core_detail {

enum class encoding_kind : uint8_t { ucs4, utf8, iso2022kr };

using convert_fn = size_t (*)(conv_state *, char **, size_t *, char **, size_t *);

struct pair_entry {
    const char *from;
    const char *to;
    const encoding_desc *from_desc;
    const encoding_desc *to_desc;
    convert_fn convert;
    encoding_kind from_kind;
    encoding_kind to_kind;
};

extern const pair_entry PAIRS[];
extern const size_t PAIR_COUNT;

conv_state *state_of(icv_core *c);
const conv_state *state_of(const icv_core *c);
const pair_entry &pair_of(const icv_core *c);

} // namespace icv_core_detail

#endif
