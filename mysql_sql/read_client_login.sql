SELECT i_client_id, s_client_name, s_client_password, b_client_privilege_serveradmin, dt_client_created
FROM vx2_clients
WHERE i_client_server_id = :iServerID AND s_client_name = :sName;
