#include "exchange/interim_wrapper.hpp"

#include <stdexcept>

namespace kestrune {

void PrepareManageRequest(interim::TManageOrderInput& request) {
  if (!request.orderHeader) return;
  request.orderHeader->lockcashid.clear();
  request.orderHeader->lockdt.clear();
}

void PrepareManageRequest(interim::TManageRentalDetailInput& request) {
  if (!request.rentaldetail)
    throw std::runtime_error("Rental Detail not specified in TManageRentalDetailInput");
  request.rentaldetailid = request.rentaldetail->rentaldetailid;
}

TManageResult ManageResultOf(const std::optional<interim::TRequestResult>& result) {
  if (!result) return {0, "The answer has no result block."};
  return {static_cast<int>(result->resultCode), result->resultMessage};
}

}  // namespace kestrune
