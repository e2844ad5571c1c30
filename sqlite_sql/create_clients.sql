CREATE TABLE vx2_clients (
  i_client_id INTEGER PRIMARY KEY AUTOINCREMENT,
  i_client_server_id INTEGER NOT NULL,
  s_client_name TEXT NOT NULL,
  s_client_password TEXT NOT NULL DEFAULT '',
  b_client_privilege_serveradmin INTEGER NOT NULL DEFAULT 0,
  dt_client_created TEXT NOT NULL DEFAULT '',
  dt_client_lastonline TEXT
);
CREATE INDEX vx2_clients_server_name ON vx2_clients (i_client_server_id, s_client_name);
