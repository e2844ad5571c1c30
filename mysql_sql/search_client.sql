SELECT i_client_id, s_client_name, b_client_privilege_serveradmin, dt_client_created, dt_client_lastonline
FROM vx2_clients
WHERE i_client_server_id = :iServerID
  AND CONVERT(s_client_name USING latin1) LIKE CONVERT(:sName USING latin1)
ORDER BY s_client_name;
