DELETE FROM vx2_clients
WHERE i_client_server_id = :iServerID AND i_client_id = :iClientID;
