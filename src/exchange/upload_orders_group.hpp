// The upload's orders group: an order travels with its lines, line taxes, split sales reps,
// repairs, characteristic values, non-listed products, invoices, invoice taxes, payments,
// delivery slips and extended warranties as one ManageOrder request. Invoiced orders are sent
// whole, lines are completed before they go, an owned order waits ("suspended"), the head
// office's "has an invoice number" answer is final, and an accepted invoiced order writes the
// station's statistics rows.
#pragma once

#include "exchange/upload_groups.hpp"

namespace kestrune {

/// Group 6 of the upload run, on the group engine.
const TUploadGroup& OrdersGroup();

}  // namespace kestrune
