// The "Upload Pictures Job": sends the pictures that the reference database marks TOSEND "Y" to
// the pictures FTP server each row names, and clears the mark of each picture sent.
//
// A row names its file by FILENAMEONLY inside the image acquisition folder; a name that is no
// plain file name there, or a link, is refused, since it could send any local file (the parameter
// file with its passwords) to the host the row names. A picture that cannot be sent keeps its
// mark and the next one follows.
#pragma once

#include <string>

#include "agent/job_thread.hpp"

namespace kestrune {

/// A plain file name: no "/" or "\", not "." or "..", no control character, not empty.
bool IsPlainFileName(const std::string& name);

class TUploadPicturesJobThread : public TJobThread {
 protected:
  void Execute() override;
};

}  // namespace kestrune
