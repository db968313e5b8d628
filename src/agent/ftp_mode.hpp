// The file-transfer modes of the station, shared by the parameters and the transfer client.
#pragma once

namespace kestrune {

/// Plain FTP, SFTP with a password or SFTP with a private key (the parameter FTP_MODE).
enum TQfFtpSSHMode { smUnknown, smNormalFtp, smSFTP_byPassword, smSFTP_byKey };

}  // namespace kestrune
