CREATE TABLE vx2_bans (
  i_ban_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  i_ban_server_id INT NOT NULL,
  s_ban_ip VARBINARY(255) NOT NULL,
  s_ban_by VARBINARY(255) NOT NULL DEFAULT '',
  dt_ban_created VARBINARY(17) NOT NULL DEFAULT '',
  i_ban_minutes INT NOT NULL DEFAULT 0,
  KEY vx2_bans_server (i_ban_server_id)
) ENGINE=InnoDB;
