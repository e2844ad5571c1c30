UPDATE vx2_clients SET
  s_client_name = :sName,
  s_client_password = :sPassword,
  b_client_privilege_serveradmin = :bServerAdmin
WHERE i_client_id = :iClientId AND i_client_server_id = :iServerID;
