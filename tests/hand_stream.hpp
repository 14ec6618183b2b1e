#pragma once

// An Arrow C stream over a schema and one batch built by hand, so that they may break any rule
// of the Arrow format: each pass gives the schema and the batch as they stand, which the
// caller owns and keeps alive; releasing them releases nothing.

#include "arrow_c_abi.h"
#include "px_writer.hpp"

namespace hand_stream {

struct state {
    const ArrowSchema* schema;
    const ArrowArray* batch;
    bool given = false;
};

inline void release_schema(ArrowSchema* s) { s->release = nullptr; }
inline void release_array(ArrowArray* a) { a->release = nullptr; }

inline int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    *out = *static_cast<state*>(s->private_data)->schema;
    out->release = release_schema;
    return 0;
}

inline int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* st = static_cast<state*>(s->private_data);
    *out = *st->batch;
    out->release = st->given ? nullptr : release_array;
    st->given = true;
    return 0;
}

inline const char* get_last_error(ArrowArrayStream*) { return nullptr; }

inline void release_stream(ArrowArrayStream* s) {
    delete static_cast<state*>(s->private_data);
    s->release = nullptr;
}

inline cubeflat_core::stream_opener opener(const ArrowSchema& schema, const ArrowArray& batch) {
    return [&schema, &batch](ArrowArrayStream* out) {
        out->get_schema = get_schema;
        out->get_next = get_next;
        out->get_last_error = get_last_error;
        out->release = release_stream;
        out->private_data = new state{&schema, &batch};
    };
}

}  // namespace hand_stream
