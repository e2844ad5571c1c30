CREATE TABLE vx2_channel_privileges (
  i_cp_id INTEGER PRIMARY KEY AUTOINCREMENT,
  i_cp_server_id INTEGER NOT NULL,
  i_cp_channel_id INTEGER NOT NULL,
  i_cp_client_id INTEGER NOT NULL,
  b_cp_flag_admin INTEGER NOT NULL DEFAULT 0,
  b_cp_flag_autoop INTEGER NOT NULL DEFAULT 0,
  b_cp_flag_autovoice INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX vx2_channel_privileges_channel ON vx2_channel_privileges (i_cp_server_id, i_cp_channel_id);
CREATE INDEX vx2_channel_privileges_client ON vx2_channel_privileges (i_cp_server_id, i_cp_client_id);
