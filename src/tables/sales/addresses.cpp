#include "tables/sales/addresses.hpp"

namespace kestrune {

std::string TBoPWPHONENUMBER::getFormatted() {
  const std::string international = INTLFMTPHONE_Field().AsString();
  if (!international.empty()) return international;
  const std::string areaCode = AREACODE_Field().AsString();
  const std::string number = PHONENUMBER_Field().AsString();
  const std::string northAmerica = ISNORTHAMERICA_Field().AsString();
  if (!northAmerica.empty() && northAmerica != "Y") {
    return areaCode.empty() ? number : "(" + areaCode + ") " + number;
  }
  std::string digits;
  for (char c : areaCode + number) {
    if (c != '(' && c != ')' && c != '-' && c != ' ') digits += c;
  }
  if (digits.size() < 3) return digits;
  std::string text = "(" + digits.substr(0, 3) + ") " + digits.substr(3, 3);
  if (digits.size() >= 7) text += "-" + digits.substr(6, 10);
  return text;
}

}  // namespace kestrune
