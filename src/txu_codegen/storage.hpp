// Shard storage: byte spans of shard views and the index mappings of the storage orders.
#pragma once

#include "txu_codegen/storage/byte_span.hpp"
#include "txu_codegen/storage/byte_spans.hpp"
#include "txu_codegen/storage/matrix_order.hpp"
#include "txu_codegen/storage/storage_error.hpp"
