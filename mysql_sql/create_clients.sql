CREATE TABLE vx2_clients (
  i_client_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  i_client_server_id INT NOT NULL,
  s_client_name VARBINARY(255) NOT NULL,
  s_client_password VARBINARY(255) NOT NULL DEFAULT '',
  b_client_privilege_serveradmin SMALLINT NOT NULL DEFAULT 0,
  dt_client_created VARBINARY(17) NOT NULL DEFAULT '',
  dt_client_lastonline VARBINARY(17) NULL,
  KEY vx2_clients_server_name (i_client_server_id, s_client_name)
) ENGINE=InnoDB;
