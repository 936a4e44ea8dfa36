// The operator plan model: operators, dispatches, kernel specifications, storage requirements,
// deferred outputs and conversion plans (namespace txu_codegen::mid::operators).
#pragma once

#include "txu_codegen/mid/operator/conversion_plan.hpp"
#include "txu_codegen/mid/operator/deferred.hpp"
#include "txu_codegen/mid/operator/dispatch.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"
#include "txu_codegen/mid/operator/mid_operator.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/operator/requirements.hpp"
