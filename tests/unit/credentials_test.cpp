// Credentials in texts masked: rclone's connection strings, URLs' user information, secret-sounding settings.
#include "util/credentials.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ostrell;

TEST(Credentials, EveryValueOfAConnectionStringAndEveryUserInformationIsMasked)
{
  const struct {
    std::string text;
    std::string masked;
  } cases[] = {
      // Nothing to mask.
      {"", ""},
      {"s3:backups/ostrell", "s3:backups/ostrell"},
      {"remote nas:copies: cannot list its path: directory not found", "remote nas:copies: cannot list its path: "
                                                                       "directory not found"},
      {"http://127.0.0.1:8200/v1/auth", "http://127.0.0.1:8200/v1/auth"},
      {"copied a,b and c: done", "copied a,b and c: done"},
      {"registry.example/helper@sha256:ab12", "registry.example/helper@sha256:ab12"},
      // Connection strings: on the fly, over a configured remote, each form of a parameter.
      {":sftp,host=h.example,user=ops,pass=Xs3cr3t:backups/ostrell",
       ":sftp,host=***,user=***,pass=***:backups/ostrell"},
      {"nas,pass=Xs3cr3t:", "nas,pass=***:"},
      {":s3,access_key_id=AKIAX,no_check_bucket,provider=AWS,secret_access_key=Xs3cr3t:bucket",
       ":s3,access_key_id=***,no_check_bucket,provider=***,secret_access_key=***:bucket"},
      {":sftp,pass=\"Xs3:cr,3t\":x", ":sftp,pass=***:x"},
      {":sftp,pass=\"It\"\"s Xs3cr3t\":x", ":sftp,pass=***:x"},
      {":sftp,pass='Xs3cr3t:''x':x", ":sftp,pass=***:x"},
      {":sftp,host=h,pass=", ":sftp,host=***,pass=***"},
      {":webdav,url='https://ops:Xs3cr3t@dav.example/x',vendor=other:", ":webdav,url=***,vendor=***:"},
      {":webdav,url=https://ops:Xs3cr3t@dav.example/x:", ":webdav,url=***://***@dav.example/x:"},
      // Inside a message, after a blank, a quote, a bracket or '='.
      {"Failed to create file system for \":sftp,host=h,pass=Xs3cr3t:\": didn't find section",
       "Failed to create file system for \":sftp,host=***,pass=***:\": didn't find section"},
      {"remote 'nas,pass=Xs3cr3t:backups': refused", "remote 'nas,pass=***:backups': refused"},
      {"OSTRELL_REMOTES=:sftp,host=h,key_file=/k:x", "OSTRELL_REMOTES=:sftp,host=***,key_file=***:x"},
      // URLs' user information.
      {"https://ops:Xs3cr3t@vault.example:8200", "https://***@vault.example:8200"},
      {"Vault at http://Xs3cr3t@10.0.0.1:8200 is unreachable", "Vault at http://***@10.0.0.1:8200 is unreachable"},
      {"Propfind \"https://ops:Xs3cr3t@dav.example/x/f.bin\": refused",
       "Propfind \"https://***@dav.example/x/f.bin\": refused"},
      // Settings and queries whose names say they are secret.
      {"secret_access_key=\"Xs3cr3t\" pass=Xs3cr3t, https://h/o?X-Amz-Signature=Xs3cr3t&x=1",
       "secret_access_key=*** pass=***, https://h/o?X-Amz-Signature=***&x=1"},
  };
  for (const auto& c : cases) {
    const std::string masked = mask_credentials(c.text);
    EXPECT_EQ(masked, c.masked) << c.text;
    EXPECT_EQ(masked.find("Xs3"), std::string::npos) << c.text;
    EXPECT_EQ(mask_credentials(masked), masked) << "masking twice changes nothing: " << c.text;
  }
}

TEST(Credentials, ALongTextIsMaskedPieceByPiece)
{
  // Many lines, one of them very long, and one word longer than any line anyone reads.
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += "line " + std::to_string(i) + ": Propfind \"https://ops:Xs3cr3t@dav.example/x\" refused\n";
  }
  for (int i = 0; i < 500; ++i) {
    text += "remote ':sftp,host=h,pass=Xs3cr3t:x' ";
  }
  text += "\n" + std::string(300000, 'a') + "\nthe end";
  const std::string masked = mask_credentials(text);
  EXPECT_EQ(masked.find("Xs3"), std::string::npos);
  EXPECT_NE(masked.find("line 499: Propfind \"https://***@dav.example/x\" refused\n"), std::string::npos);
  EXPECT_NE(masked.find("remote ':sftp,host=***,pass=***:x' remote"), std::string::npos);
  EXPECT_NE(masked.find("[300001 characters left out]the end"), std::string::npos);
}
