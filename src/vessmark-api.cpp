// vessmark-api: the initrd's disk-encryption and login-key service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <ulfius.h>
#include <unistd.h>
#include <yder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/handlers.h"
#include "auxiliary/layout.h"
#include "auxiliary/lifecycle.h"
#include "encryption_functions.h"
#include "runtime-config.h"

namespace {

constexpr unsigned int port = 8000;
constexpr const char* api_prefix = "/vessmark/v0";

struct endpoint_row {
  const char* method;
  const char* pattern;
  int (*handler)(const struct _u_request*, struct _u_response*, void*);
  void* user_data;
};

std::vector<endpoint_row> endpoint_table(end_flag* reboot, end_flag* shutdown) {
  return {
      {"GET", "/encryption", callback_encryption_get, nullptr},
      {"POST", "/encryption/init", callback_encryption_init_post, reboot},
      {"POST", "/encryption/remove", callback_encryption_remove_post, reboot},
      {"POST", "/encryption/unlock", callback_encryption_unlock_post, nullptr},
      {"POST", "/encryption/selfdestruct", callback_encryption_selfdestruct_post, shutdown},
      {"GET", "/encryption/keys", callback_encryption_keys_get, nullptr},
      {"POST", "/encryption/keys", callback_encryption_keys_post, nullptr},
      {"PUT", "/encryption/keys/:slot", callback_encryption_keys_put, nullptr},
      {"DELETE", "/encryption/keys/:slot", callback_encryption_keys_delete, nullptr},
      {"GET", "/ssh/keys", callback_ssh_keys_get, nullptr},
      {"PUT", "/ssh/keys/:id", callback_ssh_keys_put, nullptr},
      {"POST", "/ssh/keys", callback_ssh_keys_post, nullptr},
      {"DELETE", "/ssh/keys/:id", callback_ssh_keys_delete, nullptr},
  };
}

struct instance_release {
  void operator()(struct _u_instance* instance) const noexcept { ulfius_clean_instance(instance); }
};
using instance_holder = std::unique_ptr<struct _u_instance, instance_release>;

void log_config() {
  if (config.root_device == config.given_root_device) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "root_device: %s", config.root_device.c_str());
  } else {
    y_log_message(Y_LOG_LEVEL_DEBUG, "root_device: %s (given as %s)", config.root_device.c_str(),
                  config.given_root_device.c_str());
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "info_partition_device: %s",
                config.info_partition_device.c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "data_partition_device: %s",
                config.data_partition_device.c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "mapped_device_name: %s", config.mapped_device_name.c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "mapped_device_path: %s", config.mapped_device_path.c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "notify_command: %s", config.notify_command.c_str());
}

// Reads both TLS texts; logs and returns false when either is unreadable.
bool read_tls_files(const tls_files& files, text_holder& key, text_holder& certificate) {
  key = read_file(files.key);
  if (!key) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not read TLS key file %s",
                  files.key ? files.key : "(none)");
    return false;
  }
  certificate = read_file(files.certificate);
  if (!certificate) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not read TLS certificate file %s",
                  files.certificate ? files.certificate : "(none)");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The console is read as it happens, also when it is a file or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool layout_only = take_layout_argument(argc, argv);
  tls_files tls;
  const bool secure = !layout_only && take_tls_arguments(argc, argv, tls);
  set_config_from_arguments(argc, argv);
  if (layout_only) {
    print_layout_lines(stdout, probe_root_layout());
    return 0;
  }

  y_init_logs("vessmark-api", Y_LOG_MODE_CONSOLE, Y_LOG_LEVEL_DEBUG, nullptr,
              "Starting vessmark-api");
  log_config();
  notify_if_encrypted();  // before the server exists, so the command cannot reach it

  struct sockaddr_in bind_address;
  memset(&bind_address, 0, sizeof bind_address);
  bind_address.sin_family = AF_INET;
  bind_address.sin_port = htons(port);
  inet_aton("127.0.0.1", &bind_address.sin_addr);

  struct _u_instance instance_storage;
  if (ulfius_init_instance(&instance_storage, port, &bind_address, nullptr) != U_OK) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Error ulfius_init_instance, abort");
    y_close_logs();
    return 1;
  }
  instance_holder instance(&instance_storage);
  u_map_put(instance->default_headers, "Access-Control-Allow-Origin", "*");
  instance->max_post_body_size = 1024;

  end_flag reboot{false};
  end_flag shutdown{false};
  for (const endpoint_row& row : endpoint_table(&reboot, &shutdown)) {
    ulfius_add_endpoint_by_val(instance.get(), row.method, api_prefix, row.pattern, 0, row.handler,
                               row.user_data);
  }
  ulfius_set_default_endpoint(instance.get(), callback_default, nullptr);

  // The FIFO exists before the first request can finish, so no stop
  // request is ever lost.
  if (prepare_stop_fifo(stop_fifo_path) != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not create stop fifo %s", stop_fifo_path);
    instance.reset();
    y_close_logs();
    return 1;
  }

  int start_result;
  if (secure) {
    text_holder key, certificate;
    if (!read_tls_files(tls, key, certificate)) {
      instance.reset();
      y_close_logs();
      return 1;
    }
    start_result = ulfius_start_secure_framework(instance.get(), key.get(), certificate.get());
  } else {
    start_result = ulfius_start_framework(instance.get());
  }

  fd_holder stop_fifo;
  if (start_result == U_OK) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "Start %sframework on port %d", secure ? "secure " : "",
                  instance->port);
    y_log_message(Y_LOG_LEVEL_DEBUG, "Waiting for fifo signal to quit");
    stop_fifo = wait_for_stop_request(stop_fifo_path);
  } else {
    y_log_message(Y_LOG_LEVEL_ERROR, "Error starting framework");
  }

  y_log_message(Y_LOG_LEVEL_DEBUG, "End framework");
  sleep(1);  // lets the framework send the finishing answer
  ulfius_stop_framework(instance.get());
  instance.reset();

  if (reboot || shutdown) {
    y_log_message(Y_LOG_LEVEL_INFO, reboot ? "rebooting..." : "shutting down...");
    y_close_logs();
    sync();  // nothing written just before may be lost
    reboot_initrd(reboot);
  }
  y_close_logs();
  // The boot scripts read 0 as "go on with the boot": a failed start is no success.
  return start_result == U_OK ? 0 : 1;
}
