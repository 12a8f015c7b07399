SELECT l_orderkey, COUNT(*) AS n, SUM(l_quantity) AS qty, AVG(l_extendedprice) AS avg_price
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY l_orderkey
