// Credentials a text may quote, masked before it is shown, logged or recorded.
#pragma once

#include <string>

namespace ostrell {

// `text` with every credential it may quote replaced by "***": the user information of a URL
// ("https://***@host/..."), the value of every parameter of an rclone connection string, quoted or not, with the
// backend or remote's name and the path kept (":sftp,host=***,pass=***:path", "name,pass=***:"), and the value of a
// setting or query whose name says it is secret ("pass=***", "secret_access_key=***", "X-Amz-Signature=***").
std::string mask_credentials(const std::string& text);

} // namespace ostrell
