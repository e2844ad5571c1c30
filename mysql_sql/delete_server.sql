DELETE FROM vx2_servers
WHERE i_server_id = :iServerID;
