// What both head-office wrappers share: the services' date and date-time texts, their readers,
// and the setters that put an answer's text into a business object's field.
//
// Forms on the wire: "yyyy-mm-dd" and "yyyy-mm-dd hh:nn:ss"; read also with a one-digit hour and
// with a fraction of a second after "." (ignored). "0000-00-00 00:00:00" and "0000-00-00 0:00:00"
// mean no date-time; an empty text means no value.
#pragma once

#include <string>

#include "bo/bo_field.hpp"
#include "common/date_time.hpp"

namespace kestrune {

/// "yyyy-mm-dd"; empty when the absolute value is below 0.0001.
std::string DateToHOText(TDateTime value);
/// "yyyy-mm-dd hh:nn:ss"; empty when the absolute value is below 0.001.
std::string DateTimeToHOText(TDateTime value);
/// The date of "yyyy-mm-dd..." by character position; 0 for an empty or unreadable text, never
/// an error.
TDateTime HOTextToDate(const std::string& text);
/// The date-time of a 19- or 18-character text (after cutting a fraction); 0 for an empty text,
/// a text of another length or the texts of no date-time. Raises EConvertError "Unexpected date
/// format from server: ..." when a text of the right length cannot be read.
TDateTime HOTextToDateTime(const std::string& text);

/// An empty text makes the field null, another one sets HOTextToDate of it. No field: nothing.
void SetDateFieldFromText(TBODateTimeField* field, const std::string& text);
/// An empty text makes the field null; 10 characters are a date, 9 to 21 others a date-time;
/// 1 to 8 or more than 21 characters leave the field as it was. No field: nothing.
void SetDateTimeFieldFromText(TBODateTimeField* field, const std::string& text);
/// An empty text makes the field null, another one sets it. No field: nothing.
void SetStringFieldFromText(TBOStringField* field, const std::string& text);

}  // namespace kestrune
