// A carrier's shipping label, as transfers and deliveries keep the ones printed for them.
#pragma once

#include <string>

namespace kestrune {

/// One shipping label printed for a shipment.
struct TShipLabel {
  std::string labeldata;
  std::string trackingnum;
  std::string printerformat;
};

}  // namespace kestrune
