CREATE TABLE vx2_channel_privileges (
  i_cp_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  i_cp_server_id INT NOT NULL,
  i_cp_channel_id INT NOT NULL,
  i_cp_client_id INT NOT NULL,
  b_cp_flag_admin SMALLINT NOT NULL DEFAULT 0,
  b_cp_flag_autoop SMALLINT NOT NULL DEFAULT 0,
  b_cp_flag_autovoice SMALLINT NOT NULL DEFAULT 0,
  KEY vx2_channel_privileges_channel (i_cp_server_id, i_cp_channel_id),
  KEY vx2_channel_privileges_client (i_cp_server_id, i_cp_client_id)
) ENGINE=InnoDB;
