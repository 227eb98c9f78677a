// Public keys made by ssh-keygen, for the tests that store or check keys:
// the service and the client refuse anything that is not a whole key of its
// type, so made-up key data no longer passes. The fingerprints are as
// `ssh-keygen -l` shows them.
#pragma once

#include <string>

inline const std::string key_a =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFJFzE/hr37eJwVoyz6EqQEcXlPWikmlM1/SxjvC0VVg";
inline const std::string print_a = "SHA256:rgot6VoXBL29qx8tpjk2MJcwBcu2PPrDIJO+8Zxn6fg";
inline const std::string key_b =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFgs9TITolXhU2L+7DqoEw+wFYZjbwZKgkVNjBumQ6MZ";
inline const std::string print_b = "SHA256:jKrJ22QzeX44h7hqoPLoIN5GFYNIqEOrCAiLz7ObVPw";
inline const std::string key_c =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO3TPTUrcmgwwukrWFVpcIluRzLUzVJ0WHQtOAqfh81F";
inline const std::string print_c = "SHA256:ihFooHomMAnG7dmyPEx3bdTM8rFdtA5lc6I7bFusL4s";
inline const std::string key_ecdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEA2CMjAdmppjOE3E4Yx6T"
    "xCzcH00kx5N+P/CS0VMN+Bx2mhNVaYdujwroeN+iz1OfOpVSa6nNiz/6aUEBQPDBE=";
